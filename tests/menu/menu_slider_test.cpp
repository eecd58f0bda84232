// The slider record and its parameter verbs. Verbs arrive as actions to a
// service whose procedure hands them to the slider, so that the answers are
// the replies the action layer sends.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "menu/tb_menu_slider.hpp"
#include "net/net_fixture.hpp"
#include "net/tb_action.hpp"
#include "net/tb_msg_action.hpp"
#include "net/tb_msg_status.hpp"
#include "net/tb_service.hpp"
#include "net/tb_status.hpp"

namespace {

// Fixture that sends action messages to a registered room owner and routes them to a slider set up
// from 0 to 40 at 20; each test may re-initialise it, but the table tests assume that starting
// point.
class SliderTest : public tb_test::NetFixture {
  protected:
    // Registered in SetUp and used both as sender and as target of every action that act sends.
    tb_id owner{};
    tb_menu_slider slider{};
    // Holds what tb_menu_slider_action last returned; act clears it first, so a verb the proc
    // never reaches leaves it false.
    bool changed = false;

    void SetUp() override {
        NetFixture::SetUp();
        owner = tb_service_register_class(tb_class_room, "room");
        // Passes this as the context that action_proc casts back, so the proc must be added before
        // any act call.
        tb_action_add_proc(action_proc, this, owner);
        // The packets queued by registration and setup are drained on the next line, so act sees
        // only the answers to its own verb.
        tb_menu_slider_init(slider, 0, 40, 20, "dB");
        (void)take();
    }

    static void action_proc(void *context, std::span<const tb_id, 4>,
                            const tb_action_tokens &tokens) {
        auto &self = *static_cast<SliderTest *>(context);
        // tokens[0] is not passed on: for "slider:relative:plus" the slider is given the three
        // following fields, with empty strings where the verb has fewer.
        self.changed = tb_menu_slider_action(self.slider, tokens[1], tokens[2], tokens[3]);
    }

    // Sends "slider:<verb>" to the owner and returns the answer: "ok",
    // "error:<message>", or "" when the slider left the verb alone.
    std::string act(const std::string &verb) {
        changed = false;
        // The action goes from the owner to the owner with the other two ids unknown, and arrives
        // as a packet from a peer device.
        receive(tb_test::peer_packet(
            tb_msg_action{{owner, owner, tb_id_unknown(), tb_id_unknown()}, "slider:" + verb},
            owner, tb_test::peer_device()));
        // Only status answers of the reply kind count, and the first one with a "]:" separator
        // decides the result.
        for (const auto &p : take(tb_op_status_answer)) {
            const auto status = tb_msg_status_answer::decode(p);
            if (!status || status->kind != tb_status_kind_reply)
                continue;
            const std::string text(status->text);
            const std::size_t end = text.find("]:");
            if (end == std::string::npos)
                continue;
            const std::string reply = text.substr(end + 2);
            // The service's not-found reply becomes "", so a verb the slider ignored reads as no
            // answer rather than as an error.
            return reply == "error:command not found" ? "" : reply;
        }
        return "";
    }
};

TEST_F(SliderTest, InitClampsThePositionAndStartsRelativeThere) {
    tb_menu_slider s;
    // 55 is clamped to the upper bound 40, the unit is cut to its first 15 characters, and the
    // relative base starts at the clamped position.
    tb_menu_slider_init(s, 0, 40, 55, "a unit longer than fifteen");
    EXPECT_EQ(s.pos, 40);
    EXPECT_EQ(tb_text(s.unit), "a unit longer t");
    EXPECT_EQ(s.relative_base, 40.0f);
    tb_menu_slider_init(s, 5, 40, -3, "");
    EXPECT_EQ(s.pos, 5);
}

TEST_F(SliderTest, BoundsAndMemories) {
    // set_max returns true only when the position moves: 30 leaves 20 alone, while 10 pulls it
    // down to 10.
    EXPECT_FALSE(tb_menu_slider_set_max(slider, 30));
    EXPECT_TRUE(tb_menu_slider_set_max(slider, 10)) << "the position follows the bound";
    EXPECT_EQ(slider.pos, 10);
    EXPECT_TRUE(tb_menu_slider_set_min(slider, 12));
    EXPECT_EQ(slider.pos, 12) << "crossed bounds keep the position at the lower one";

    tb_menu_slider_init(slider, 0, 40, 20, "");
    // A stored memory is clamped to the bounds, so 99 is kept as 40; indices 10 and -1 fall
    // outside the table.
    tb_menu_slider_set_mem(slider, 9, 99);
    EXPECT_EQ(slider.memories[9], 40);
    tb_menu_slider_set_mem(slider, 10, 7); // out of the table: ignored
    tb_menu_slider_set_mem(slider, -1, 7);
    // Saving the same position to the same slot twice returns true and then false.
    EXPECT_TRUE(tb_menu_slider_save(slider, 0));
    EXPECT_FALSE(tb_menu_slider_save(slider, 0));
    EXPECT_FALSE(tb_menu_slider_save(slider, 10));
    EXPECT_TRUE(tb_menu_slider_load(slider, 9));
    EXPECT_EQ(slider.pos, 40);
}

// Each case starts again from 20, and changed must be true exactly when the position ends
// elsewhere. The verbs accept memory slots 1 to 9 only, and a number too long to parse counts as
// out of range.
TEST_F(SliderTest, VerbsAndTheirAnswers) {
    const struct {
        std::string verb;
        std::string answer;
        int pos; // afterwards, from 20
    } cases[] = {
        {"set:41", "error:parameter not in range", 20},
        {"set:-1", "error:parameter not in range", 20},
        {"set:abc", "error:parameter not in range", 20},
        {"set:99999999999999999999", "error:parameter not in range", 20},
        {"set:40", "ok", 40},
        {"set:0", "ok", 0},
        {"plus", "ok", 21},
        {"minus", "ok", 19},
        {"save:0", "error:parameter range 1..9", 20},
        {"save:10", "error:parameter range 1..9", 20},
        {"load:0", "error:parameter range 1..9", 20},
        {"load:x", "error:parameter range 1..9", 20},
        {"save:9", "ok", 20},
        {"auto:plus", "ok", 20},
        {"auto:sideways", "error:parameter not in range", 20},
        {"dance", "", 20},
    };
    for (const auto &c : cases) {
        tb_menu_slider_init(slider, 0, 40, 20, "");
        EXPECT_EQ(act(c.verb), c.answer) << c.verb;
        EXPECT_EQ(slider.pos, c.pos) << c.verb;
        EXPECT_EQ(changed, c.pos != 20) << c.verb;
    }
}

TEST_F(SliderTest, PlusAndMinusStopAtTheBounds) {
    tb_menu_slider_init(slider, 0, 40, 40, "");
    EXPECT_EQ(act("plus"), "ok");
    EXPECT_EQ(slider.pos, 40);
    // At the bound the verb still answers ok, but the slider reports no change.
    EXPECT_FALSE(changed);
    tb_menu_slider_init(slider, 0, 40, 0, "");
    act("minus");
    EXPECT_EQ(slider.pos, 0);
}

TEST_F(SliderTest, SaveAndLoadThroughVerbs) {
    act("set:33");
    EXPECT_EQ(act("save:3"), "ok");
    act("set:5");
    EXPECT_EQ(act("load:3"), "ok");
    EXPECT_TRUE(changed);
    EXPECT_EQ(slider.pos, 33);
}

// A relative step is relative_base divided by the span of 40: base 10 gives 0.25 and base 20 gives
// 0.5. Ten steps reach 12.5 and 25, and ten steps back return exactly to 10 and 20.
TEST_F(SliderTest, RelativeStepsKeepProportions) {
    tb_menu_slider low;
    tb_menu_slider_init(low, 0, 40, 10, "");
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(act("relative:plus"), "ok");
        tb_menu_slider_action(low, "relative", "plus", "");
    }
    EXPECT_EQ(low.pos, 13) << "steps of 0.25, rounded up";
    EXPECT_EQ(slider.pos, 25) << "steps of 0.5";

    for (int i = 0; i < 10; ++i) {
        tb_menu_slider_action(low, "relative", "minus", "");
        act("relative:minus");
    }
    EXPECT_EQ(low.pos, 10);
    EXPECT_EQ(slider.pos, 20);
}

TEST_F(SliderTest, RelativeSet) {
    const struct {
        int from;
        std::string percentage;
        int to;
    } cases[] = {
        {20, "-50", 10},  {20, "-100", 0}, {20, "-150", 0},  {20, "5.00", 21}, {20, "-5.00", 19},
        {30, "3.34", 31}, {20, "100", 40}, {20, "1000", 40}, {20, "0", 20},
    };
    for (const auto &c : cases) {
        tb_menu_slider_init(slider, 0, 40, c.from, "");
        EXPECT_EQ(act("relative:set:" + c.percentage), "ok") << c.percentage;
        EXPECT_EQ(slider.pos, c.to) << c.from << " by " << c.percentage << "%";
    }
    tb_menu_slider_init(slider, 5, 40, 20, "");
    act("relative:set:-100");
    EXPECT_EQ(slider.pos, 5) << "below zero is the lower bound";

    // Text that does not parse, an empty field, and values that are not finite (1e999 overflows a
    // float) are all rejected, and the position stays where it was.
    for (const char *bad : {"x", "", "nan", "inf", "1e999"}) {
        tb_menu_slider_init(slider, 0, 40, 20, "");
        EXPECT_EQ(act(std::string("relative:set:") + bad), "error:parameter not in range") << bad;
        EXPECT_EQ(slider.pos, 20);
    }
}

TEST_F(SliderTest, RelativeSetsOfFivePercentComeBack) {
    // A group stepped up and down by the same relative changes returns to
    // where it was, because the fractional position is kept.
    for (int i = 0; i < 4; ++i)
        act("relative:set:5.00");
    // 20 times 1.05 four times is 24.31, shown as 24. Four steps of -4.76% multiply that by about
    // 0.8228, giving 20.002, which is shown as 20.
    EXPECT_EQ(slider.pos, 24);
    for (int i = 0; i < 4; ++i)
        act("relative:set:-4.76");
    EXPECT_EQ(slider.pos, 20);
}

TEST_F(SliderTest, AbsoluteChangeEndsRelativeMode) {
    for (int i = 0; i < 4; ++i)
        act("relative:plus"); // 20 + 4 x 0.5
    EXPECT_EQ(slider.pos, 22);
    act("plus");
    EXPECT_EQ(slider.pos, 23);
    // The absolute step drops relative mode, so the next relative step takes its base from the
    // current position of 23.
    EXPECT_FALSE(slider.relative_active);
    act("relative:plus"); // from 23: 23 + 23/40
    EXPECT_EQ(slider.pos, 24);
    EXPECT_FLOAT_EQ(slider.relative_base, 23.0f);
}

TEST_F(SliderTest, RelativeWithoutRangeChangesNothing) {
    tb_menu_slider_init(slider, 10, 10, 10, "");
    EXPECT_EQ(act("relative:plus"), "ok");
    EXPECT_EQ(act("relative:minus"), "ok");
    EXPECT_EQ(act("relative:set:50"), "ok");
    EXPECT_EQ(slider.pos, 10);
    // With no range, the three relative verbs answer ok but do nothing, and an unknown relative
    // sub-verb gets no answer.
    EXPECT_EQ(act("relative:sideways"), "");
}

TEST_F(SliderTest, RampStepsEvery200msAndStopsAtTheBound) {
    tb_menu_slider_init(slider, 0, 40, 38, "");
    act("auto:plus");
    std::vector<std::pair<std::uint32_t, int>> steps;
    const std::uint32_t start = tb_test::fake_now;
    // The fake clock moves in 3 ms ticks, and tb_menu_slider_auto returns true only on a tick
    // where it stepped.
    for (int t = 0; t < 1000; t += 3) {
        tb_test::fake_now += 3;
        if (tb_menu_slider_auto(slider))
            steps.emplace_back(tb_test::fake_now - start, slider.pos);
    }
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].second, 39);
    EXPECT_EQ(steps[1].second, 40);
    // From 38, the ramp steps to 39 at 200 ms or later and to 40 at 400 ms or later; reaching the
    // bound clears auto_mode.
    EXPECT_GE(steps[0].first, 200u);
    EXPECT_GE(steps[1].first, 400u);
    EXPECT_LT(steps[1].first, 410u);
    EXPECT_EQ(slider.auto_mode, 0) << "the ramp stops at the bound";

    act("auto:minus");
    // 201 ms is just past one interval, so exactly one step down, to 39, is due.
    tb_test::fake_now += 201;
    EXPECT_TRUE(tb_menu_slider_auto(slider));
    EXPECT_EQ(slider.pos, 39);
    act("auto:stop");
    tb_test::fake_now += 1000;
    EXPECT_FALSE(tb_menu_slider_auto(slider));
    act("auto:minus");
    act("set:12"); // an absolute change stops the ramp
    tb_test::fake_now += 1000;
    EXPECT_FALSE(tb_menu_slider_auto(slider));
    EXPECT_EQ(slider.pos, 12);
}

} // namespace
