// Before any language is loaded (its own process, so no other test has loaded one).
#include "kelvra/i18n.hpp"

#include <gtest/gtest.h>

TEST(Translate, BeforeAnyLanguageIsLoaded) {
    EXPECT_EQ(kelvra::current_language(), "en");
    EXPECT_EQ(kelvra::translate("shell.tray.quit"), "shell.tray.quit");
    EXPECT_EQ(kelvra::translate_with("shell.tray.open", {{"app", "Dayglass"}}), "shell.tray.open");
}
