/*
 * Checks the event message table and the choice of its language. One group of tests looks texts up
 * by event identifier and language, covering the form of each line and the fall back to English.
 * The other maps a locale name to a language identifier, then checks which environment variable
 * supplies that name. The two meet in the language identifier, which is what messageText takes as
 * its second argument.
 */
#include "krtservice/message_table.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_root.h"

namespace {

TEST(MessageTable, EveryLanguageHoldsEveryEventAsOneLine) {
    const std::vector<uint16_t> expected = {0x404, 0x405, 0x406, 0x407, 0x409, 0x40A, 0x40B,
                                            0x40C, 0x40E, 0x410, 0x411, 0x412, 0x413, 0x414,
                                            0x415, 0x416, 0x419, 0x41D, 0x41F, 0x804};
    // The comparison includes the order, so a new language must be added here at the place where
    // messageLanguages returns it.
    ASSERT_EQ(messageLanguages(), expected);
    for (uint16_t language : messageLanguages()) {
        for (uint32_t id : messageIdentifiers()) {
            const char* text = messageText(id, language);
            // Must stop the test, since building a std::string from a null pointer is undefined.
            ASSERT_NE(text, nullptr) << language << " " << id;
            const std::string line = text;
            // Leaves room for at least one character before the line end and keeps size() - 2 from
            // wrapping below zero.
            ASSERT_GE(line.size(), 3u);
            EXPECT_EQ(line.substr(line.size() - 2), "\r\n") << language << " " << id;
            // The first control character has to be the final carriage return: "ab\r\n" has size 4
            // and finds it at 2. A tab or break inside the text would be found earlier.
            EXPECT_EQ(line.find_first_of("\r\n\t"), line.size() - 2) << language << " " << id;
            // A text equal to the English one counts as untranslated.
            if (language != kLanguageEnglish) {
                EXPECT_NE(line, messageText(id, kLanguageEnglish)) << language << " " << id;
            }
        }
    }
}

TEST(MessageTable, EnglishTexts) {
    static const struct {
        uint32_t id;
        const char* text;
    } cases[] = {
        {0x4000025E, "Tarvo Package Manager Startup\r\n"},
        {0x4000025F, "Tarvo Package Manager Stopped\r\n"},
        {0xC0000260, "Tarvo Package Manager failed to startup properly\r\n"},
        {0xC0000261, "Tarvo Package Manager failed to shutdown properly\r\n"},
        {0xC0000262, "Tarvo Package Manager failed to initialize memory\r\n"},
        {0x40000264,
         "Tarvo Package Manager rolled back an interrupted installation or removal\r\n"},
        {0x40000265, "Tarvo Package Manager completed an interrupted installation or removal\r\n"},
        {0xC0000263, "Tarvo Package Manager failed to start due to a network error.\r\n"},
        {0xC0000065, "Sockets could not be initialized\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(messageText(c.id, kLanguageEnglish), c.text) << std::hex << c.id;
        // A language the table does not have reads as English.
        EXPECT_STREQ(messageText(c.id, 0x408), c.text) << std::hex << c.id;
    }
    // The fall back covers languages only; an unknown identifier gives null even in English.
    EXPECT_EQ(messageText(0x40000001, kLanguageEnglish), nullptr);
}

TEST(MessageTable, LanguageOfLocale) {
    // The region matters for zh, where TW and HK differ from CN and SG, but not for pt or de. Case
    // is ignored, and encoding and modifier suffixes do not change the result. Names without a
    // table language, the empty one included, give English.
    static const struct {
        const char* locale;
        uint16_t language;
    } cases[] = {
        {"de_DE.UTF-8", 0x407},
        {"de_AT", 0x407},
        {"fr_CA.UTF-8@euro", 0x40C},
        {"zh_TW.UTF-8", 0x404},
        {"zh_HK", 0x404},
        {"zh_CN.GB18030", 0x804},
        {"zh_SG", 0x804},
        {"pt_PT.UTF-8", 0x416},
        {"pt_BR", 0x416},
        {"nb_NO.UTF-8", 0x414},
        {"no_NO", 0x414},
        {"nn_NO", 0x414},
        {"sv_FI", 0x41D},
        {"JA_JP", 0x411},
        {"tr", 0x41F},
        {"C", 0x409},
        {"POSIX", 0x409},
        {"C.UTF-8", 0x409},
        {"el_GR.UTF-8", 0x409},
        {"", 0x409},
        {"en_GB.UTF-8", 0x409},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(languageOfLocale(c.locale), c.language) << c.locale;
    }
}

TEST(MessageTable, ProcessLanguageFollowsTheLocaleVariablesInOrder) {
    static const struct {
        const char* all;
        const char* messages;
        const char* lang;
        uint16_t language;
    } cases[] = {
        {nullptr, nullptr, nullptr, 0x409},
        {nullptr, nullptr, "ru_RU.UTF-8", 0x419},
        {nullptr, "it_IT", "ru_RU.UTF-8", 0x410},
        {"ko_KR", "it_IT", "ru_RU.UTF-8", 0x412},
        {"", "", "pl_PL", 0x415},  // empty values do not count
    };
    for (const auto& c : cases) {
        // A new one for each row, so that no row builds on the variables of the one before.
        test_support::ScopedEnvironment environment;
        const std::pair<const char*, const char*> variables[] = {
            {"LC_ALL", c.all}, {"LC_MESSAGES", c.messages}, {"LANG", c.lang}};
        for (const auto& [name, value] : variables) {
            if (value != nullptr) {
                environment.set(name, value);
            } else {
                // A null is unset rather than skipped, or a value from the environment running the
                // tests could decide the result.
                environment.unset(name);
            }
        }
        // LC_ALL wins over LC_MESSAGES, which wins over LANG: with ko_KR, it_IT and ru_RU set, the
        // answer is 0x412 from ko_KR.
        EXPECT_EQ(processLanguage(), c.language) << c.language;
    }
}

}  // namespace
