#include "app/behavior/character_registry.h"

#include <gtest/gtest.h>

namespace {

using tumbix::CharacterDefinition;
using tumbix::CharacterRegistry;

TEST(CharacterRegistry, ListsTheCatAlone) {
  const CharacterRegistry registry;
  ASSERT_EQ(registry.availableCharacters.size(), 1u);
  EXPECT_EQ(registry.availableCharacters.front().id, "cat");
  EXPECT_EQ(registry.availableCharacters.front(), CharacterDefinition::cat());
  EXPECT_EQ(registry.availableCharacters, CharacterRegistry::builtInCharacters());
  EXPECT_EQ(&CharacterRegistry::builtInCharacters(), &CharacterRegistry::builtInCharacters())
      << "the built-in list is made once and shared";
}

}  // namespace
