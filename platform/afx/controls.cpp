// The controls the dialog uses. Every member runs on the UI thread (carried there when called
// from a worker) and tells the backend when what it shows has changed.
#include <algorithm>
#include <cwctype>

#include "platform/afx/afx.h"

namespace platform::afx {
namespace {

// Sorted combo boxes order their items as the system's list box does: by text, ignoring case.
bool TextLess(const CString& a, const CString& b) {
    // The first differing character decides, compared by its lower-case form; when one text is the
    // start of the other, the shorter sorts first. Texts that differ only in case count as equal
    // here, so neither is less than the other.
    const std::wstring& x = a.Str();
    const std::wstring& y = b.Str();
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](wchar_t l, wchar_t r) {
        return std::towlower(static_cast<wint_t>(l)) < std::towlower(static_cast<wint_t>(r));
    });
}

// Walks the prefix up to its terminator, so an empty prefix matches every text.
bool StartsWithNoCase(const CString& text, const wchar_t* prefix) {
    const std::wstring& s = text.Str();
    for (std::size_t i = 0; prefix[i] != L'\0'; ++i) {
        // The text ended before the prefix did: "CO" does not start with "com".
        if (i >= s.size()) return false;
        if (std::towlower(static_cast<wint_t>(s[i])) != std::towlower(static_cast<wint_t>(prefix[i])))
            return false;
    }
    return true;
}

}  // namespace

// ---- CStatic --------------------------------------------------------------------------------

HBITMAP CStatic::SetBitmap(HBITMAP bitmap) {
    // Hands back the bitmap shown until now. Nothing is destroyed here, so the old handle remains
    // the caller's concern.
    return OnUiThread([&] {
        HBITMAP previous = m_bitmap;
        m_bitmap = bitmap;
        Changed();
        return previous;
    });
}

HBITMAP CStatic::GetBitmap() const {
    return OnUiThread([&] { return m_bitmap; });
}

// ---- CButton --------------------------------------------------------------------------------

int CButton::GetCheck() const {
    return OnUiThread([&] { return m_check; });
}

void CButton::SetCheck(int check) {
    OnUiThread([&] {
        m_check = check;
        Changed();
    });
}

HICON CButton::SetIcon(HICON icon) {
    return OnUiThread([&] {
        HICON previous = m_icon;
        m_icon = icon;
        Changed();
        return previous;
    });
}

HICON CButton::GetIcon() const {
    return OnUiThread([&] { return m_icon; });
}

// Handles BM_CLICK alone and leaves every other message to the base class. A click yields 0
// whether or not it had an effect.
LRESULT CButton::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != BM_CLICK) return CWnd::DefWindowProc(message, wParam, lParam);
    // A click as the operator makes it: nothing on a hidden or disabled button; an automatic
    // check box toggles first; then the parent hears of it.
    if ((GetStyle() & WS_VISIBLE) == 0 || (GetStyle() & WS_DISABLED) != 0) return 0;
    // The button type is a number in the low four style bits, not a flag, so it is masked out and
    // compared whole. Any state other than checked becomes checked. The toggle precedes the
    // WM_COMMAND below, so a parent that calls GetCheck in its handler reads the new state.
    if ((GetStyle() & 0x0F) == BS_AUTOCHECKBOX) SetCheck(m_check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED);
    if (CWnd* parent = GetParent())
        parent->SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<UINT>(GetDlgCtrlID()), BN_CLICKED),
                            reinterpret_cast<LPARAM>(GetSafeHwnd()));
    return 0;
}

// ---- CMFCButton ---------------------------------------------------------------------------

void CMFCButton::SetTooltip(const wchar_t* text) {
    // The text is copied inside the call, so the pointer has to stay valid only until SetTooltip
    // returns.
    OnUiThread([&] {
        m_tooltip = CString(text);
        Changed();
    });
}

CString CMFCButton::GetTooltip() const {
    return OnUiThread([&] { return m_tooltip; });
}

CMFCButton::Look CMFCButton::GetLook() const {
    return OnUiThread([&] { return m_look; });
}

void CMFCButton::SetLook(const Look& look) {
    OnUiThread([&] {
        m_look = look;
        Changed();
    });
}

// ---- CProgressCtrl --------------------------------------------------------------------------

void CProgressCtrl::SetRange(short lower, short upper) {
    OnUiThread([&] {
        m_lower = lower;
        m_upper = upper;
        // A position outside the new range is pulled to its nearest end: at 80, a change to 0..50
        // leaves 50. std::clamp needs its low bound first, and min/max provide that even when
        // lower is greater than upper.
        m_pos = std::clamp(m_pos, std::min(m_lower, m_upper), std::max(m_lower, m_upper));
        Changed();
    });
}

void CProgressCtrl::GetRange(int& lower, int& upper) const {
    // Both bounds are read in one call, so a SetRange from another thread cannot fall between them
    // and produce a mixed pair.
    OnUiThread([&] {
        lower = m_lower;
        upper = m_upper;
    });
}

int CProgressCtrl::SetPos(int position) {
    return OnUiThread([&] {
        const int previous = m_pos;
        // Out-of-range positions are limited, not refused: with 0..100, SetPos(130) stores 100.
        // The return value is the position before the call, not the one stored.
        m_pos = std::clamp(position, std::min(m_lower, m_upper), std::max(m_lower, m_upper));
        Changed();
        return previous;
    });
}

int CProgressCtrl::GetPos() const {
    return OnUiThread([&] { return m_pos; });
}

// ---- CComboBox ------------------------------------------------------------------------------

void CComboBox::ResetContent() {
    OnUiThread([&] {
        // Selection and text go together with the items, since m_sel would otherwise index an item
        // that no longer exists.
        m_items.clear();
        m_sel = CB_ERR;
        m_text.Empty();
        Changed();
    });
}

int CComboBox::AddString(const wchar_t* text) {
    return OnUiThread([&] {
        CString item(text);
        // upper_bound places a new item after those that compare equal, so "abc" added to a sorted
        // list holding "ABC" comes second. It relies on m_items already being in TextLess order.
        // Unsorted boxes append.
        auto where = m_sorted ? std::upper_bound(m_items.begin(), m_items.end(), item, TextLess) : m_items.end();
        // Taken before the insert, which invalidates the iterator. In a sorted box a later
        // AddString may shift this item, so the returned index holds only until then.
        const int index = static_cast<int>(where - m_items.begin());
        m_items.insert(where, item);
        // The selection follows its item when one is inserted before it.
        if (m_sel != CB_ERR && index <= m_sel) ++m_sel;
        Changed();
        return index;
    });
}

int CComboBox::GetCount() const {
    return OnUiThread([&] { return static_cast<int>(m_items.size()); });
}

int CComboBox::GetCurSel() const {
    return OnUiThread([&] { return m_sel; });
}

int CComboBox::SetCurSel(int index) {
    return OnUiThread([&] {
        if (index < 0 || index >= static_cast<int>(m_items.size())) {
            m_sel = CB_ERR;
            m_text.Empty();
            Changed();
            return CB_ERR;  // also for -1, which clears the selection as asked
        }
        // m_sel and m_text change together, here as in SelectString, so the text shown is that of
        // the selected item.
        m_sel = index;
        m_text = m_items[static_cast<std::size_t>(index)];
        Changed();
        return index;
    });
}

void CComboBox::GetLBText(int index, CString& text) const {
    // The lambda returns a copy, and the caller's string is assigned only after the call is back.
    // A bad index overwrites it with an empty string, which looks the same as an empty item;
    // GetLBTextLen tells the two apart by returning CB_ERR.
    text = OnUiThread([&] {
        if (index < 0 || index >= static_cast<int>(m_items.size())) return CString();
        return m_items[static_cast<std::size_t>(index)];
    });
}

int CComboBox::GetLBTextLen(int index) const {
    return OnUiThread([&] {
        if (index < 0 || index >= static_cast<int>(m_items.size())) return CB_ERR;
        return m_items[static_cast<std::size_t>(index)].GetLength();
    });
}

// Searches circularly from the item after startAfter and selects the first match. Without a match
// it returns CB_ERR and leaves the selection and text as they were.
int CComboBox::SelectString(int startAfter, const wchar_t* prefix) {
    return OnUiThread([&] {
        const int count = static_cast<int>(m_items.size());
        for (int step = 1; step <= count; ++step) {
            // With three items and startAfter 1 the order is 2, 0, 1, so the starting item itself
            // is tried last; startAfter -1 gives 0, 1, 2. An empty list never enters the loop, so
            // there is no division by zero.
            const int index = (startAfter + step + count) % count;
            if (StartsWithNoCase(m_items[static_cast<std::size_t>(index)], prefix)) {
                m_sel = index;
                m_text = m_items[static_cast<std::size_t>(index)];
                Changed();
                return index;
            }
        }
        return CB_ERR;
    });
}

std::vector<CString> CComboBox::Items() const {
    // Returns a copy of the list, so later changes to the box do not reach it.
    return OnUiThread([&] { return m_items; });
}

bool CComboBox::IsSorted() const {
    return OnUiThread([&] { return m_sorted; });
}

}  // namespace platform::afx
