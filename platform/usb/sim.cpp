// The USB layer backed by the virtual bench: its bridges as present USB devices and as interfaces
// of the bridge driver's class, and sim::Model as the driver that carries out the requests. Lists
// are snapshots the backend owns; every request completes at once, so none waits and a cancel of
// the waits finds nothing to cut short.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/usb/usb.h"
#include "sim/backends.h"
#include "sim/bridge.h"
#include "sim/model.h"

namespace platform::usb {
namespace {

// One slot per thread, shared by every SimUsb in the process. The model writes it through the
// pointer passed to its open and request calls, so LastOsError() must be read on the thread that
// made the failing call. List queries return their error directly and leave this slot alone.
thread_local std::uint32_t t_lastError = 0;

// What a DeviceList pointer from this backend really points to. The ids are filled once at
// creation, so an index keeps its meaning for the life of the list.
struct SimDeviceList {
    std::vector<std::wstring> ids;
};
struct SimInterfaceList {
    std::vector<sim::Model::BridgeInterface> interfaces;
};

// These casts undo the ones made when a list is handed out, with no check of the type. Only a list
// made by the matching call of this backend may be passed in.
SimDeviceList* AsSimDeviceList(DeviceList* list) { return reinterpret_cast<SimDeviceList*>(list); }
SimInterfaceList* AsSimInterfaceList(InterfaceList* list) { return reinterpret_cast<SimInterfaceList*>(list); }

class SimUsb final : public Usb {
public:
    // The model is kept by reference and must outlive this object.
    explicit SimUsb(sim::Model& model) : m_model(model) {}

    DeviceList* GetPresentUsbDevices() override {
        return reinterpret_cast<DeviceList*>(new SimDeviceList{m_model.PresentUsbDevices()});
    }

    std::uint32_t GetUsbDeviceId(DeviceList* list, std::uint32_t index, wchar_t* buffer, std::uint32_t size,
                                 std::uint32_t* required) override {
        // A null buffer is accepted only with size 0, which lets a caller ask for the required
        // length first.
        if (list == nullptr || (buffer == nullptr && size > 0)) return ERROR_INVALID_PARAMETER;
        const auto& ids = AsSimDeviceList(list)->ids;
        // With two ids, indexes 0 and 1 answer and index 2 gives ERROR_NO_MORE_ITEMS, which ends a
        // caller's counting loop.
        if (index >= ids.size()) return ERROR_NO_MORE_ITEMS;
        return AnswerText(ids[index], buffer, size, required);
    }

    // The cast back comes before delete so that the vector's destructor runs; a null list is a
    // no-op.
    void DestroyDeviceList(DeviceList* list) override { delete AsSimDeviceList(list); }

    InterfaceList* GetPresentInterfaces(const Guid& interfaceClass) override {
        auto* list = new SimInterfaceList;
        // Any other class yields an empty list rather than nullptr, so EnumInterface reports
        // ERROR_NO_MORE_ITEMS at index 0. The caller still has to destroy that list.
        if (interfaceClass == sim::BridgeInterfaceClassOfBuild()) list->interfaces = m_model.PresentBridgeInterfaces();
        return reinterpret_cast<InterfaceList*>(list);
    }

    std::uint32_t EnumInterface(InterfaceList* list, std::uint32_t index) override {
        if (list == nullptr) return ERROR_INVALID_PARAMETER;
        return index < AsSimInterfaceList(list)->interfaces.size() ? ERROR_SUCCESS : ERROR_NO_MORE_ITEMS;
    }

    std::uint32_t GetInterfacePath(InterfaceList* list, std::uint32_t index, char* buffer, std::uint32_t size,
                                   std::uint32_t* required) override {
        return Query(list, index, &sim::Model::BridgeInterface::path, buffer, size, required);
    }

    std::uint32_t GetInterfaceInstanceId(InterfaceList* list, std::uint32_t index, char* buffer,
                                         std::uint32_t size, std::uint32_t* required) override {
        return Query(list, index, &sim::Model::BridgeInterface::instanceId, buffer, size, required);
    }

    std::uint32_t GetInterfaceLocation(InterfaceList* list, std::uint32_t index, char* buffer,
                                       std::uint32_t size, std::uint32_t* required) override {
        return Query(list, index, &sim::Model::BridgeInterface::location, buffer, size, required);
    }

    void DestroyInterfaceList(InterfaceList* list) override { delete AsSimInterfaceList(list); }

    DeviceFile OpenDeviceFile(std::string_view path) override {
        const sim::Model::BridgeFile file = m_model.OpenBridgeFile(path, &t_lastError);
        // The model signals failure with a negative number, so 0 counts as an open file.
        return file < 0 ? InvalidDeviceFile : static_cast<DeviceFile>(file);
    }

    void CloseDeviceFile(DeviceFile file) override {
        if (file != InvalidDeviceFile) m_model.CloseBridgeFile(file);
    }

    // The wait is left unnamed because nothing here uses it.
    IoResult IoControl(DeviceFile file, std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                       std::uint32_t outSize, std::chrono::milliseconds) override {
        std::uint32_t bytes = 0;
        // The bench's driver ends every request as it is issued: a refusal is never pending.
        if (!m_model.BridgeRequest(file, code, in, inSize, out, outSize, &bytes, &t_lastError)) {
            // The same model failure is Refused here but Failed in IoControlSync; in both, the
            // byte count is reported as 0 whatever the model stored.
            return {Status::Refused, 0};
        }
        return {Status::Ok, bytes};
    }

    IoResult IoControlSync(DeviceFile file, std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                           std::uint32_t outSize) override {
        std::uint32_t bytes = 0;
        if (!m_model.BridgeRequest(file, code, in, inSize, out, outSize, &bytes, &t_lastError)) {
            return {Status::Failed, 0};
        }
        return {Status::Ok, bytes};
    }

    std::uint32_t LastOsError() const override { return t_lastError; }

private:
    // Shared body of the three text queries: the member pointer picks which string of the entry is
    // answered, so their argument and range checks stay identical.
    std::uint32_t Query(InterfaceList* list, std::uint32_t index, std::string sim::Model::BridgeInterface::*field,
                        char* buffer, std::uint32_t size, std::uint32_t* required) {
        if (list == nullptr || (buffer == nullptr && size > 0)) return ERROR_INVALID_PARAMETER;
        const auto& interfaces = AsSimInterfaceList(list)->interfaces;
        if (index >= interfaces.size()) return ERROR_NO_MORE_ITEMS;
        return AnswerText(interfaces[index].*field, buffer, size, required);
    }

    sim::Model& m_model;
};

}  // namespace

std::unique_ptr<Usb> MakeSimUsb(sim::Model& model) { return std::make_unique<SimUsb>(model); }

}  // namespace platform::usb
