#include <gtest/gtest.h>

#include "setup/CodexConfig.h"

namespace quillmeter {
namespace {

const std::string kTop(CodexConfig::top);
const std::string kProvider(CodexConfig::provider);
const std::string kMark = "\xEF\xBB\xBF";  // UTF-8 byte order mark

TEST(CodexConfigTest, WorkedExamples) {
    struct Case {
        const char* name;
        std::string text;
        std::string enabled;
        std::string restored;
    };
    const Case cases[] = {
        {"empty", "", kTop + kProvider, ""},
        {"one line", "model = \"o3\"\n", kTop + "model = \"o3\"\n" + kProvider, "model = \"o3\"\n"},
        {"no final line feed", "model = \"o3\"", kTop + "model = \"o3\"\n" + kProvider,
         "model = \"o3\"\n"},
        {"own provider set aside, table's left",
         "  model_provider = \"x\"\n[profiles.a]\nmodel_provider = \"y\"\n",
         kTop +
             "# quillmeter set aside:   model_provider = \"x\"\n[profiles.a]\n"
             "model_provider = \"y\"\n" +
             kProvider,
         "  model_provider = \"x\"\n[profiles.a]\nmodel_provider = \"y\"\n"},
        {"CRLF", "model_provider=\"x\"\r\nmodel = \"o3\"\r\n",
         kTop + "# quillmeter set aside: model_provider=\"x\"\r\nmodel = \"o3\"\r\n" + kProvider,
         "model_provider=\"x\"\r\nmodel = \"o3\"\r\n"},
        {"lookalike keys stay", "model_providers = 1\nmodel_provider_x = 2\n",
         kTop + "model_providers = 1\nmodel_provider_x = 2\n" + kProvider,
         "model_providers = 1\nmodel_provider_x = 2\n"},
        {"byte order mark stays first", kMark + "model = \"o3\"\n",
         kMark + kTop + "model = \"o3\"\n" + kProvider, kMark + "model = \"o3\"\n"},
        {"byte order mark alone", kMark, kMark + kTop + kProvider, kMark},
        {"byte order mark before own provider",
         kMark + "model_provider = \"x\"\r\n[profiles.a]\r\n",
         kMark + kTop + "# quillmeter set aside: model_provider = \"x\"\r\n[profiles.a]\r\n" +
             kProvider,
         kMark + "model_provider = \"x\"\r\n[profiles.a]\r\n"},
    };
    for (const Case& c : cases) {
        const std::string enabled = CodexConfig::enabling(c.text);
        EXPECT_EQ(enabled, c.enabled) << c.name;
        EXPECT_TRUE(CodexConfig::isEnabled(enabled)) << c.name;
        EXPECT_EQ(CodexConfig::enabling(enabled), enabled) << c.name;  // twice is once
        EXPECT_EQ(CodexConfig::disabling(enabled), c.restored) << c.name;
    }
}

TEST(CodexConfigTest, PartialBlocks) {
    // The selecting block alone (provider removed by hand): switching on changes nothing.
    const std::string topOnly = kTop + "model = \"o3\"\n";
    EXPECT_EQ(CodexConfig::enabling(topOnly), topOnly);
    // A provider block left alone is not defined a second time.
    const std::string providerOnly = "model = \"o3\"\n" + kProvider;
    EXPECT_EQ(CodexConfig::enabling(providerOnly), kTop + "model = \"o3\"\n" + kProvider);
    // An edited block no longer matches and stays; set-aside lines come back anywhere.
    const std::string edited = kTop + "x = 1\n# quillmeter set aside: model_provider = \"a\"\n" +
                               "\n# >>> quillmeter provider\n[model_providers.quillmeter]\n";
    EXPECT_EQ(CodexConfig::disabling(edited),
              "x = 1\nmodel_provider = \"a\"\n\n# >>> quillmeter provider\n"
              "[model_providers.quillmeter]\n");
    EXPECT_FALSE(CodexConfig::isEnabled("model = 1\n"));
}

}  // namespace
}  // namespace quillmeter
