#include "app/behavior/character_registry.h"

namespace tumbix {

CharacterRegistry::CharacterRegistry() : availableCharacters(builtInCharacters()) {}

const std::vector<CharacterDefinition>& CharacterRegistry::builtInCharacters() {
  // Building the list is what first builds the cat.
  static const std::vector<CharacterDefinition> characters{CharacterDefinition::cat()};
  return characters;
}

}  // namespace tumbix
