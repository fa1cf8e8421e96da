#pragma once

#include <vector>

#include "app/models/character_definition.h"

namespace tumbix {

// The characters the user can choose from. Choosing one, by its id, is the view
// model's business; the registry only lists them.
class CharacterRegistry {
 public:
  CharacterRegistry();

  // Fixed at construction to builtInCharacters().
  const std::vector<CharacterDefinition> availableCharacters;

  // The characters shipped with the app, made on first use and shared afterwards.
  static const std::vector<CharacterDefinition>& builtInCharacters();
};

}  // namespace tumbix
