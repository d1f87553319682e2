// What a combo box shows, as plain text: its items in list order, and the selected item.
#pragma once

#include <string>
#include <vector>

#include "platform/afx/afx.h"

namespace afxtest {

inline std::vector<std::wstring> ItemTexts(const platform::afx::CComboBox& combo) {
    std::vector<std::wstring> texts;
    for (const platform::afx::CString& item : combo.Items()) texts.push_back(item.Str());
    return texts;
}

// Empty when nothing is selected.
inline std::wstring SelectedText(const platform::afx::CComboBox& combo) {
    const int selection = combo.GetCurSel();
    if (selection == platform::afx::CB_ERR) return L"";
    platform::afx::CString text;
    combo.GetLBText(selection, text);
    return text.Str();
}

}  // namespace afxtest
