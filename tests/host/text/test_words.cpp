// Text for messages: printable() keeps a quoted value on one line and out of the terminal's
// control, and leaves everything else as it is.
#include "text/words.h"

#include <gtest/gtest.h>

namespace {

TEST(Printable, EscapesLineBreaksAndControlBytesOnly)
{
    const std::pair<std::string, std::string> cases[] = {
        {"plain text, C:\\path\\x.toml", "plain text, C:\\path\\x.toml"},
        {"two\nlines\r\n", "two\\nlines\\r\\n"},
        {"tab\there", "tab\\there"},
        {"\x1b[2J\x07\x7f", "\\x1b[2J\\x07\\x7f"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"caf\xc3\xa9 \xce\xbcs", "caf\xc3\xa9 \xce\xbcs"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(printable(text), expected) << text;
        EXPECT_EQ(printable(text).find('\n'), std::string::npos);
    }
}

}  // namespace
