// The page template: every value is escaped for the place it lands in.
#include <gtest/gtest.h>

#include "app/web/page.h"

namespace qv::web {
namespace {

TEST(Page, TextPlaceholdersAreHtmlEscaped) {
    Json ctx = {{"message", "<script>alert('x')</script> & \"q\""}, {"n", 5}, {"flag", true}, {"none", nullptr}};
    EXPECT_EQ(render_template("<p>{{ message }}</p>", ctx),
              "<p>&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt; &amp; &quot;q&quot;</p>");
    EXPECT_EQ(render_template("{{n}}|{{ flag }}|{{ none }}|{{ missing }}", ctx), "5|True||");
}

TEST(Page, MembersAndJson) {
    Json ctx = {{"profile", {{"profile_name", "a</script><b>"}, {"note", "x\u2028y\u2029z & 한"}}}};
    EXPECT_EQ(render_template("{{ profile.profile_name }}", ctx), "a&lt;/script&gt;&lt;b&gt;");
    std::string js = render_template("{{ profile|json }}", ctx);
    EXPECT_EQ(js.find("</"), std::string::npos);
    EXPECT_EQ(js.find('<'), std::string::npos);
    EXPECT_EQ(js.find('&'), std::string::npos);
    EXPECT_NE(js.find("\\u003c/script\\u003e"), std::string::npos);
    EXPECT_NE(js.find("x\\u2028y\\u2029z \\u0026 \\ud55c"), std::string::npos);
    EXPECT_EQ(render_template("{{ missing|json }}", ctx), "null");
}

TEST(Page, BrokenTemplatesFail) {
    EXPECT_THROW(render_template("{{ open", Json::object()), TemplateError);
    EXPECT_THROW(render_template("{{ a|upper }}", Json::object()), TemplateError);
}

}  // namespace
}  // namespace qv::web
