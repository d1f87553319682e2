// quintara_clicker DIR: drives a running quintara.exe --virtual-bench from another process as an
// operator would, through window messages, and takes the screen's picture of its dialog into DIR
// (idle.bmp, passed.bmp): waits for the dialog, clicks "Run Test", waits for the sequence to pass,
// and closes the dialog with the system menu's Close. Exit 0 when all of it happened.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "res/resource.h"

namespace {

const wchar_t* const kCaption = L"Halvern Serial Port Test Utility";
const wchar_t* const kPassedText = L"All Test has completed Successfully...";

std::wstring Text(HWND window) {
    wchar_t text[512] = {};
    DWORD_PTR copied = 0;
    const LPARAM buffer = reinterpret_cast<LPARAM>(text);
    if (SendMessageTimeoutW(window, WM_GETTEXT, 512, buffer, SMTO_ABORTIFHUNG, 5000, &copied) == 0) return {};
    return text;
}

// The screen's pixels where `window` is, as a 24-bit BMP file.
bool SaveScreenOf(HWND window, const std::wstring& file) {
    RECT place{};
    if (GetWindowRect(window, &place) == FALSE) return false;
    const int width = place.right - place.left;
    const int height = place.bottom - place.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;  // bottom-up, as BMP files keep their rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP picture = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool saved = false;
    if (picture != nullptr) {
        HGDIOBJ old = SelectObject(memory, picture);
        BitBlt(memory, 0, 0, width, height, screen, place.left, place.top, SRCCOPY);
        SelectObject(memory, old);
        GdiFlush();
        const DWORD stride = static_cast<DWORD>((width * 3 + 3) & ~3);
        BITMAPFILEHEADER header{};
        header.bfType = 0x4D42;
        header.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
        header.bfSize = header.bfOffBits + stride * static_cast<DWORD>(height);
        if (FILE* out = _wfopen(file.c_str(), L"wb")) {
            saved = fwrite(&header, sizeof(header), 1, out) == 1 &&
                    fwrite(&info.bmiHeader, sizeof(info.bmiHeader), 1, out) == 1 &&
                    fwrite(bits, stride * static_cast<DWORD>(height), 1, out) == 1;
            saved = fclose(out) == 0 && saved;
        }
        DeleteObject(picture);
    }
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return saved;
}

template <typename Done>
bool WaitFor(Done done, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (done()) return true;
        Sleep(100);
    }
    return done();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fputs("usage: quintara_clicker DIR\n", stderr);
        return 2;
    }
    const std::wstring folder = argv[1];
    HWND dialog = nullptr;
    if (!WaitFor([&] { return (dialog = FindWindowW(nullptr, kCaption)) != nullptr && IsWindowVisible(dialog); }, 60)) {
        std::fputs("FAIL: the dialog did not appear\n", stderr);
        return 1;
    }
    HWND run = GetDlgItem(dialog, IDC_RUN_PAUSE);
    HWND status = GetDlgItem(dialog, IDC_STATUS_TEXT);
    if (run == nullptr || status == nullptr) {
        std::fputs("FAIL: the dialog has no Run button or status line\n", stderr);
        return 1;
    }
    Sleep(1000);  // its first paint
    if (!SaveScreenOf(dialog, folder + L"\\idle.bmp")) std::fputs("warning: no picture of the idle dialog\n", stderr);
    std::printf("idle: %ls\n", Text(status).c_str());
    PostMessageW(run, BM_CLICK, 0, 0);
    if (!WaitFor([&] { return Text(status) == kPassedText; }, 200)) {
        std::fprintf(stderr, "FAIL: the sequence did not pass: %ls\n", Text(status).c_str());
        return 1;
    }
    Sleep(500);
    if (!SaveScreenOf(dialog, folder + L"\\passed.bmp"))
        std::fputs("warning: no picture of the passed dialog\n", stderr);
    std::printf("passed: %ls\n", Text(status).c_str());
    PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
    if (!WaitFor([&] { return IsWindow(dialog) == FALSE; }, 30)) {
        std::fputs("FAIL: Close did not end the dialog\n", stderr);
        return 1;
    }
    return 0;
}
