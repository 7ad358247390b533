// Which linked phone a request acts on.
#include "desktop/web/web_phone.hpp"

#include <gtest/gtest.h>

#include "desktop/web/tests/view_fixture.hpp"

namespace {

namespace web = velmo_desktop::web;
using velmo_view_test::kPhoneA;
using velmo_view_test::kPhoneB;

class ResolvePhone : public velmo_view_test::SeededViews {};

TEST_F(ResolvePhone, DeviceThenXPhoneThenOldest) {
    using O = std::optional<std::string>;
    using V = std::optional<std::string_view>;
    struct Case {
        V device, current;
        O want;
    };
    const Case cases[] = {
        {kPhoneB, kPhoneA, kPhoneB},                      // a named phone wins
        {"ffffffffffffffff", kPhoneB, std::nullopt},      // a named phone that is not linked: none
        {std::nullopt, kPhoneB, kPhoneB},                 // X-Phone
        {std::nullopt, "ffffffffffffffff", kPhoneA},      // an unknown X-Phone: the oldest
        {std::nullopt, std::nullopt, kPhoneA},
        {std::string_view(kPhoneA).substr(0, 8), std::nullopt, std::nullopt},  // whole ids only
    };
    for (const auto& c : cases)
        EXPECT_EQ(web::resolve_phone(s(), c.device, c.current), c.want) << c.device.value_or("-") << c.current.value_or("-");
    exec("DELETE FROM sync_peers");
    EXPECT_EQ(web::resolve_phone(s(), std::nullopt, kPhoneA), std::nullopt);
}

}  // namespace
