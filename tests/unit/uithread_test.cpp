// The UI thread's service every afx backend keeps: who the UI thread is, and calls from other
// threads carried to it, run in the order filed, or answered false when the service ends first.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/afx/uithread.h"

using platform::afx::backend::UiThread;

namespace {

// True when another thread can take the service's lock now.
bool LockIsFree(UiThread& service) {
    return std::async(std::launch::async, [&] {
               if (!service.mutex.try_lock()) return false;
               service.mutex.unlock();
               return true;
           }).get();
}

// Senders that file calls one after another, so that the order filed is known.
class Senders {
public:
    explicit Senders(UiThread& service) : m_service(service) {}
    ~Senders() {
        for (std::thread& sender : m_threads)
            if (sender.joinable()) sender.join();
    }

    // What the filed calls did, in the order they ran: their tags and the threads they ran on.
    std::vector<int> ran;
    std::vector<std::thread::id> ranOn;

    // Files a call that records `tag` and then runs `also`, and returns once it is filed.
    void File(int tag, std::function<void()> also = {}) {
        const std::size_t index = m_threads.size();
        m_answers.push_back(std::make_unique<std::atomic<int>>(-1));
        std::atomic<int>* answer = m_answers.back().get();
        m_threads.emplace_back([this, tag, answer, also = std::move(also)] {
            const std::function<void()> call = [this, tag, &also] {
                ran.push_back(tag);
                ranOn.push_back(std::this_thread::get_id());
                if (also) also();
            };
            const bool served = m_service.Send(call, [&](std::unique_lock<std::mutex>& lock) {
                return m_service.Await(lock, call, [&](std::uint64_t number) {
                    m_numbers.push_back(number);  // the lock is held: m_numbers is guarded by it
                    m_filed.notify_all();
                });
            });
            *answer = served ? 1 : 0;
        });
        std::unique_lock<std::mutex> lock(m_service.mutex);
        m_filed.wait(lock, [&] { return m_numbers.size() == index + 1; });
    }

    std::uint64_t Number(std::size_t index) {
        std::lock_guard<std::mutex> guard(m_service.mutex);
        return m_numbers.at(index);
    }

    // Waits for every sender and gives their answers (1 served, 0 refused).
    std::vector<int> Answers() {
        for (std::thread& sender : m_threads) sender.join();
        std::vector<int> answers;
        for (const auto& answer : m_answers) answers.push_back(answer->load());
        return answers;
    }

private:
    UiThread& m_service;
    std::condition_variable m_filed;
    std::vector<std::uint64_t> m_numbers;
    std::vector<std::unique_ptr<std::atomic<int>>> m_answers;
    std::vector<std::thread> m_threads;
};

// A service the test's thread serves, and senders on other threads.
class FiledCalls : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.Enter({}, {})); }

    UiThread service;
    Senders senders{service};  // declared after the service: its threads end first
};

}  // namespace

TEST(UiThread, WithoutAServiceNothingRunsAndNoThreadIsTheUiThread) {
    UiThread service;
    bool ran = false, handedOver = false;
    EXPECT_FALSE(service.Send([&] { ran = true; }, [&](std::unique_lock<std::mutex>&) { return handedOver = true; }));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(handedOver);
    EXPECT_FALSE(service.RunFirstCall());
    std::lock_guard<std::mutex> guard(service.mutex);
    EXPECT_FALSE(service.Serving());
    EXPECT_FALSE(service.IsCaller());
}

TEST(UiThread, TheOutermostEnterMakesTheCallerTheUiThreadAndANestedOneIsRefused) {
    UiThread service;
    std::vector<std::string> steps;
    ASSERT_TRUE(service.Enter(
        [&] {
            // Prepared without the lock, before the service begins.
            steps.push_back(LockIsFree(service) ? "prepare unlocked" : "prepare locked");
            std::lock_guard<std::mutex> guard(service.mutex);
            steps.push_back(service.Serving() ? "serving" : "not yet serving");
        },
        [&] {
            steps.push_back(LockIsFree(service) ? "started unlocked" : "started locked");
            steps.push_back(service.IsCaller() ? "caller is the UI thread" : "caller is not the UI thread");
        }));
    EXPECT_EQ(steps, (std::vector<std::string>{"prepare unlocked", "not yet serving", "started locked",
                                               "caller is the UI thread"}));

    // Nested, from the UI thread or from another: refused, and nothing is prepared again.
    steps.clear();
    EXPECT_FALSE(service.Enter([&] { steps.push_back("prepared"); }, [&] { steps.push_back("started"); }));
    EXPECT_FALSE(std::async(std::launch::async, [&] {
                     return service.Enter([&] { steps.push_back("prepared"); }, [&] { steps.push_back("started"); });
                 }).get());
    EXPECT_TRUE(steps.empty());

    const bool otherIsCaller = std::async(std::launch::async, [&] {
                                   std::lock_guard<std::mutex> guard(service.mutex);
                                   return service.IsCaller();
                               }).get();
    EXPECT_FALSE(otherIsCaller);

    service.Leave([&] { steps.push_back(service.Serving() ? "stopped while serving" : "stopped"); });
    EXPECT_EQ(steps, std::vector<std::string>{"stopped"});
    std::lock_guard<std::mutex> guard(service.mutex);
    EXPECT_FALSE(service.IsCaller());
}

TEST(UiThread, OnTheUiThreadACallRunsAtOnceAndElsewhereTheHandOverGivesTheAnswer) {
    UiThread service;
    ASSERT_TRUE(service.Enter({}, {}));
    int handOvers = 0;
    int ran = 0;
    EXPECT_TRUE(service.Send([&] { ++ran; }, [&](std::unique_lock<std::mutex>&) {
        ++handOvers;
        return false;
    }));
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(handOvers, 0);

    for (const bool answer : {true, false}) {
        SCOPED_TRACE(answer);
        bool lockHeld = false;
        const bool sent = std::async(std::launch::async, [&] {
                              return service.Send([&] { ++ran; }, [&](std::unique_lock<std::mutex>& lock) {
                                  ++handOvers;
                                  lockHeld = lock.owns_lock() && lock.mutex() == &service.mutex;
                                  return answer;
                              });
                          }).get();
        EXPECT_EQ(sent, answer);
        EXPECT_TRUE(lockHeld);
    }
    EXPECT_EQ(handOvers, 2);
    EXPECT_EQ(ran, 1);  // the hand-overs here carried nothing
    service.Leave({});
}

TEST_F(FiledCalls, RunOnTheUiThreadFirstFiledFirstOrByTheirNumber) {
    for (int tag : {1, 2, 3, 4}) senders.File(tag);
    {
        std::lock_guard<std::mutex> guard(service.mutex);
        EXPECT_TRUE(service.CallWaits());
    }
    EXPECT_TRUE(service.RunFirstCall());               // 1
    EXPECT_TRUE(service.RunCall(senders.Number(2)));   // 3, by its number
    EXPECT_FALSE(service.RunCall(senders.Number(2)));  // already run
    EXPECT_TRUE(service.RunFirstCall());               // 2
    EXPECT_TRUE(service.RunFirstCall());               // 4
    EXPECT_FALSE(service.RunFirstCall());
    EXPECT_EQ(senders.Answers(), (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(senders.ran, (std::vector<int>{1, 3, 2, 4}));
    for (const std::thread::id& on : senders.ranOn) EXPECT_EQ(on, std::this_thread::get_id());
    {
        std::lock_guard<std::mutex> guard(service.mutex);
        EXPECT_FALSE(service.CallWaits());
    }
    service.Leave({});
}

TEST_F(FiledCalls, NotStartedWhenTheServiceEndsAreAnsweredFalseAndNeverRun) {
    for (int tag : {1, 2, 3}) senders.File(tag);
    EXPECT_TRUE(service.RunFirstCall());  // 1 runs; 2 and 3 are still filed when the service ends
    const std::uint64_t third = senders.Number(2);
    service.Leave({});
    EXPECT_EQ(senders.Answers(), (std::vector<int>{1, 0, 0}));
    // Their senders took them back: nothing is left to run.
    EXPECT_FALSE(service.RunFirstCall());
    EXPECT_FALSE(service.RunCall(third));
    EXPECT_EQ(senders.ran, std::vector<int>{1});
}

TEST_F(FiledCalls, OneStartedBeforeTheServiceEndsIsWaitedForAndAnsweredTrue) {
    // The call itself ends the service: its sender still hears that it ran.
    senders.File(1, [this] { service.Leave({}); });
    senders.File(2);
    EXPECT_TRUE(service.RunFirstCall());
    EXPECT_EQ(senders.Answers(), (std::vector<int>{1, 0}));
    EXPECT_EQ(senders.ran, std::vector<int>{1});
}
