// The HTTP server's dates and content types: formatting across leap days
// and centuries, reading back only the one date form it writes, and the
// extension table.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "web/http_text.h"

namespace vok {
namespace {

// Each case is checked both ways. 2000 is a leap year because it divides by 400, so 951782400 =
// 11016 days × 86400 lands on 29 Feb. 2100 is not, so 4107542400 is 1 Mar right after 28 Feb.
TEST(HttpDate, FormatsAndReadsBack) {
    struct Case {
        int64_t seconds;
        const char* text;
    };
    const Case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {951868799, "Tue, 29 Feb 2000 23:59:59 GMT"},
        {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"},
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_http_date(c.seconds), c.text);
        EXPECT_EQ(parse_http_date(c.text), c.seconds) << c.text;
    }
    // A time before the epoch is expected to format as the epoch itself.
    EXPECT_EQ(format_http_date(-5), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HttpDate, ReadsOnlyTheFormItWrites) {
    // Parsing tolerates a missing day name, a month in any case and extra spaces after the comma.
    EXPECT_EQ(parse_http_date("06 nov 1994 08:49:37 GMT"), 784111777);  // no day name, month in any case
    EXPECT_EQ(parse_http_date("Sun,   06 NOV 1994 08:49:37 GMT"), 784111777);
    const char* refused[] = {
        "Sunday, 06-Nov-94 08:49:37 GMT",  // RFC 850
        "Sun Nov  6 08:49:37 1994",        // asctime
        "Sun, 06 Xyz 1994 08:49:37 GMT",
        "Sun, 06 November 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49 GMT",
        "",
    };
    // Each refused text must give an empty optional rather than a wrong time.
    for (const char* text : refused) EXPECT_FALSE(parse_http_date(text).has_value()) << text;
}

TEST(MimeType, ByLastExtensionIgnoringCase) {
    struct Case {
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"a/index.HTML", "text/html; charset=utf-8"},
        {"x.min.js", "application/javascript; charset=utf-8"},
        {"pkg.tar.gz", "application/gzip"},
        {"font.woff2", "font/woff2"},
        {"font.woff", "font/woff"},
        {"README", "application/octet-stream"},
        {"dir.d/file", "application/octet-stream"},
        {"photo.jpeg", "image/jpeg"},
        {"x.unknown", "application/octet-stream"},
    };
    // Only the text after the last dot of the final path part counts, compared without case; no
    // extension or an unknown one gives octet-stream.
    for (const Case& c : cases) EXPECT_STREQ(mime_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace vok
