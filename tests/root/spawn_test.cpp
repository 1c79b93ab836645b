// Spawned tasks and their handles.

#include <gtest/gtest.h>

#include <stdexcept>

#include "error.hpp"
#include "runtime.hpp"

using namespace zerun_server;

namespace {

runtime::Task<int> answer_after(long long ms)
{
    co_await runtime::sleep_for_ms(ms);
    co_return 42;
}

runtime::Task<void> fail_with(int kind)
{
    co_await runtime::sleep_for_ms(1);
    if (kind == 0)
        throw Error("step failed");
    // Not an Error, so join() has to hand it back as one: kind 1 arrives as "Task ended
    // abnormally: boom", while kind 0 keeps its message unchanged.
    throw std::logic_error("boom");
}

} // namespace

TEST(Spawn, HandleTellsTheEndWithoutWaiting)
{
    runtime::JoinHandle<int> h = runtime::spawn(answer_after(150));
    // Holds only while the task is still in its 150 ms sleep; a much shorter delay could let it
    // end before this check.
    EXPECT_FALSE(h.is_finished());
    EXPECT_EQ(runtime::block_on(h.join()), 42);
    EXPECT_TRUE(h.is_finished());
    // A join after the end returns at once.
    runtime::JoinHandle<int> quick = runtime::spawn(answer_after(0));
    // Polls without joining, so the join below meets a task that has already ended and must still
    // yield its 42.
    while (!quick.is_finished())
        runtime::block_on(runtime::sleep_for_ms(1));
    EXPECT_EQ(runtime::block_on(quick.join()), 42);
}

TEST(Spawn, FailuresComeBackAsErrors)
{
    struct Case {
        int kind;
        std::string message;
    };
    for (const Case& c : {Case{0, "step failed"}, Case{1, "Task ended abnormally: boom"}}) {
        runtime::JoinHandle<void> h = runtime::spawn(fail_with(c.kind));
        try {
            runtime::block_on(h.join());
            // Non-fatal, so the is_finished() check and the other case still run.
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_TRUE(h.is_finished());
    }
}
