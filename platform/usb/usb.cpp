/*
 * Holds the pointer to the process's USB layer and supplies the empty layer it starts with.
 * Callers reach the layer through Current() at each use, while Install() swaps the pointer, with
 * nullptr putting the empty layer back. The empty layer answers in full, with lists that end at
 * index 0 and requests that fail, so callers need no special case for a machine without a backend.
 */
#include "platform/usb/usb.h"

#include <atomic>

namespace platform::usb {
namespace {

// The layer in force before a backend is installed: a machine with no USB devices at all.
class NoUsb final : public Usb {
public:
    // Empty lists still have to be distinct, non-null handles: nullptr means the list failed.
    DeviceList* GetPresentUsbDevices() override {
        // Only the member's address matters: it is a non-null handle that owns nothing, which is
        // why destroying it has nothing to do.
        return reinterpret_cast<DeviceList*>(&m_deviceToken);
    }

    std::uint32_t GetUsbDeviceId(DeviceList* list, std::uint32_t, wchar_t* buffer,
                                 std::uint32_t size, std::uint32_t*) override {
        return Query(list != nullptr, buffer, size);
    }

    void DestroyDeviceList(DeviceList*) override {}

    InterfaceList* GetPresentInterfaces(const Guid&) override {
        return reinterpret_cast<InterfaceList*>(&m_interfaceToken);
    }

    std::uint32_t EnumInterface(InterfaceList* list, std::uint32_t) override {
        // Index 0 is already past the end, so an enumeration loop stops at its first step.
        return list != nullptr ? ERROR_NO_MORE_ITEMS : ERROR_INVALID_PARAMETER;
    }

    std::uint32_t GetInterfacePath(InterfaceList* list, std::uint32_t, char* buffer,
                                   std::uint32_t size, std::uint32_t*) override {
        return Query(list != nullptr, buffer, size);
    }

    std::uint32_t GetInterfaceInstanceId(InterfaceList* list, std::uint32_t, char* buffer,
                                         std::uint32_t size, std::uint32_t*) override {
        return Query(list != nullptr, buffer, size);
    }

    std::uint32_t GetInterfaceLocation(InterfaceList* list, std::uint32_t, char* buffer,
                                       std::uint32_t size, std::uint32_t*) override {
        return Query(list != nullptr, buffer, size);
    }

    void DestroyInterfaceList(InterfaceList*) override {}

    DeviceFile OpenDeviceFile(std::string_view) override { return InvalidDeviceFile; }
    void CloseDeviceFile(DeviceFile) override {}

    IoResult IoControl(DeviceFile, std::uint32_t, const void*, std::uint32_t, void*,
                       std::uint32_t, std::chrono::milliseconds) override {
        return {Status::Refused, 0};
    }

    IoResult IoControlSync(DeviceFile, std::uint32_t, const void*, std::uint32_t, void*,
                           std::uint32_t) override {
        return {Status::Failed, 0};
    }

    std::uint32_t LastOsError() const override { return 0; }

private:
    // A text query on an empty list: every index is past its end.
    static std::uint32_t Query(bool haveList, const void* buffer, std::uint32_t size) {
        // Bad arguments win over the end of the list. A null buffer with size 0 is a valid size
        // query and gets ERROR_NO_MORE_ITEMS.
        if (!haveList || (buffer == nullptr && size > 0)) return ERROR_INVALID_PARAMETER;
        return ERROR_NO_MORE_ITEMS;
    }

    char m_deviceToken = 0;
    char m_interfaceToken = 0;
};

NoUsb g_noUsb;
std::atomic<Usb*> g_current{&g_noUsb};

}  // namespace

// The pointer is never null. Acquire pairs with the release in Install(), so a thread that sees a
// new backend also sees what was written to it before it was installed.
Usb& Current() { return *g_current.load(std::memory_order_acquire); }

void Install(Usb* usb) {
    g_current.store(usb != nullptr ? usb : &g_noUsb, std::memory_order_release);
}

}  // namespace platform::usb
