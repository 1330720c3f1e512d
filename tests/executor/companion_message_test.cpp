/*
 * Pins the number each companion command word maps to, the error text for other words, and the
 * exact JSON built from a MAC text and such a number.
 */
#include "executor/companion_message.h"

#include <gtest/gtest.h>

namespace velon::executor {
namespace {

TEST(CompanionCode, WordsInAnyCase) {
  EXPECT_EQ(companionCode("shutdown"), 0);
  EXPECT_EQ(companionCode("SHUTDOWN"), 0);
  EXPECT_EQ(companionCode("Reboot"), 1);
  EXPECT_EQ(companionCode("sleep"), 2);
  EXPECT_EQ(companionCode("LoCk"), 3);
  // The empty word and "lock " with its trailing space are refused, so a word must match whole and
  // is not trimmed first.
  for (const char* word : {"hibernate", "restart", "", "lock "}) {
    auto got = companionCode(word);
    ASSERT_FALSE(got) << word;
    EXPECT_EQ(got.error().text(), std::string("unsupported companion command \"") + word + "\"");
  }
  EXPECT_EQ(companionCode("Hi\"bernate").error().text(), R"(unsupported companion command "Hi\"bernate")");
}

TEST(EncodeCompanionMessage, MembersInOrderWithTheMacAsGiven) {
  EXPECT_EQ(encodeCompanionMessage("aa-bb-cc-dd-ee-ff", 3), R"({"MacAddress":"aa-bb-cc-dd-ee-ff","Command":3})");
  EXPECT_EQ(encodeCompanionMessage("<x>&", 0), R"({"MacAddress":"\u003cx\u003e\u0026","Command":0})");
}

}  // namespace
}  // namespace velon::executor
