// The driver side of a testbed tty: an ioctl handler that answers the requests a test takes over
// and carries every other one on to the pseudo-terminal behind the tty, as the tty's driver would
// answer it. Without a handler the testbed answers no ioctl at all.
#pragma once

#include <umockdev.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

namespace umocktest {

class TtyDriver {
public:
    // Answers a request and returns true, or returns false to let it go on to the pseudo-terminal.
    // Runs on umockdev's thread.
    using Answer = std::function<bool(UMockdevIoctlClient*)>;

    explicit TtyDriver(UMockdevTestbed* testbed, Answer answer = {})
        : m_testbed(testbed), m_handler(umockdev_ioctl_base_new()), m_answer(std::move(answer)) {
        g_signal_connect(m_handler, "handle-ioctl", G_CALLBACK(&TtyDriver::HandleIoctl), this);
    }
    ~TtyDriver() {
        if (!m_devNode.empty()) umockdev_testbed_detach_ioctl(m_testbed, m_devNode.c_str(), nullptr);
        g_object_unref(m_handler);
    }
    TtyDriver(const TtyDriver&) = delete;
    TtyDriver& operator=(const TtyDriver&) = delete;

    // Before anyone opens the node.
    bool Attach(const std::string& devNode) {
        GError* failure = nullptr;
        if (!umockdev_testbed_attach_ioctl(m_testbed, devNode.c_str(), m_handler, &failure)) {
            ADD_FAILURE() << (failure != nullptr ? failure->message : "attach_ioctl failed");
            g_clear_error(&failure);
            return false;
        }
        m_devNode = devNode;
        return true;
    }

private:
    static gboolean HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
        auto& driver = *static_cast<TtyDriver*>(data);
        if (driver.m_answer && driver.m_answer(client)) return TRUE;
        GError* failure = nullptr;
        int error = 0;
        const int result = umockdev_ioctl_client_execute(client, &error, &failure);
        g_clear_error(&failure);
        umockdev_ioctl_client_complete(client, result, error);
        return TRUE;
    }

    UMockdevTestbed* m_testbed;
    UMockdevIoctlBase* m_handler;
    Answer m_answer;
    std::string m_devNode;
};

}  // namespace umocktest
