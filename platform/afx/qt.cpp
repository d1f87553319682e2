// The Qt backend: the UI thread's loop is Qt's event loop, cross-thread calls and posted
// messages are events to one receiver object, timers are QTimers, and each dialog is a QDialog
// built from its template that shows the state of the framework's controls.
#include "platform/afx/qt/qt.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QEvent>
#include <QEventLoop>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QStylePainter>
#include <QTimer>
#include <QToolButton>

#include <cmath>
#include <map>
#include <mutex>

#include "platform/afx/backend.h"
#include "platform/afx/uithread.h"
#include "platform/afx/qt/pictures.h"

namespace platform::afx {
namespace {

// Combo box notifications the parent hears of, as on Win32.
constexpr UINT CBN_SELCHANGE = 1;
constexpr UINT CBN_EDITCHANGE = 5;
// Static styles beyond the text alignments.
constexpr DWORD SS_ICON = 0x03;

QString ToQ(const std::wstring& text) { return QString::fromStdWString(text); }

// ---- The loop ------------------------------------------------------------------------------

const QEvent::Type kCallEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
const QEvent::Type kMessageEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

struct CallEvent : QEvent {
    explicit CallEvent(std::uint64_t callId) : QEvent(kCallEvent), id(callId) {}
    std::uint64_t id;
};

struct MessageEvent : QEvent {
    explicit MessageEvent(const MSG& message) : QEvent(kMessageEvent), msg(message) {}
    MSG msg;
};

// A loop the UI thread runs, innermost last; it ends once `stop()` holds.
struct LoopFrame {
    std::function<bool()> stop;
    QEventLoop* loop = nullptr;
};

class Receiver;

struct State {
    std::mutex& mutex = backend::TheUiThread().mutex;
    Receiver* receiver = nullptr;  // lives while the UI thread serves
    int postedPending = 0;  // posted messages not yet dispatched
    // UI thread only.
    std::vector<LoopFrame*> loops;
    std::map<std::pair<HWND, std::uintptr_t>, QTimer*> timers;
};

State& TheState() {
    // Never destroyed: a detached worker may still post while the process exits.
    static State* const state = new State;
    return *state;
}

// Ends every loop whose condition now holds (an outer loop ends once the inner ones have).
void CheckLoops() {
    State& state = TheState();
    for (LoopFrame* frame : state.loops)
        if (frame->loop != nullptr && frame->stop()) frame->loop->quit();
}

class Receiver : public QObject {
public:
    bool event(QEvent* event) override {
        State& state = TheState();
        if (event->type() == kCallEvent) {
            if (backend::TheUiThread().RunCall(static_cast<CallEvent*>(event)->id)) CheckLoops();
            return true;
        }
        if (event->type() == kMessageEvent) {
            {
                std::lock_guard<std::mutex> guard(state.mutex);
                --state.postedPending;
            }
            backend::Dispatch(static_cast<MessageEvent*>(event)->msg);
            CheckLoops();
            return true;
        }
        if (event->type() == kWakeEvent) {
            CheckLoops();
            return true;
        }
        return QObject::event(event);
    }
};

// Runs Qt's loop until `stop()` holds (tested before each round and whenever CheckLoops runs).
void RunLoop(const std::function<bool()>& stop) {
    State& state = TheState();
    LoopFrame frame{stop, nullptr};
    state.loops.push_back(&frame);
    while (!stop()) {
        QEventLoop loop;
        frame.loop = &loop;
        loop.exec(QEventLoop::AllEvents);
        frame.loop = nullptr;
    }
    state.loops.erase(std::find(state.loops.begin(), state.loops.end(), &frame));
}

// ---- Fonts and dialog units -------------------------------------------------------------------

// Windows faces and the metric-compatible Liberation faces that stand in for them.
QString FaceFor(const std::wstring& face) {
    static const std::pair<const wchar_t*, const char*> kFaces[] = {
        {L"Microsoft Sans Serif", "Liberation Sans"}, {L"MS Shell Dlg", "Liberation Sans"},
        {L"MS Shell Dlg 2", "Liberation Sans"},       {L"MS Sans Serif", "Liberation Sans"},
        {L"Arial", "Liberation Sans"},                {L"Tahoma", "Liberation Sans"},
        {L"Times New Roman", "Liberation Serif"},     {L"Courier New", "Liberation Mono"},
    };
    for (const auto& [windows, liberation] : kFaces)
        if (face == windows) return QString::fromLatin1(liberation);
    return face.empty() ? QStringLiteral("Liberation Sans") : ToQ(face);
}

// Win32's MulDiv: a * b / c rounded half away from zero.
int MulDiv(int a, int b, int c) {
    const long long product = static_cast<long long>(a) * b;
    const long long half = c / 2;
    return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

// The horizontal and vertical base units of a font, as Windows measures a dialog font: the
// average width of the 52 letters rounded, and the character cell height.
struct BaseUnits {
    int x = 6, y = 13;
};

BaseUnits MeasureBaseUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return {(letters / 26 + 1) / 2, metrics.height()};
}

QRect DluRect(const BaseUnits& base, int x, int y, int cx, int cy) {
    return {MulDiv(x, base.x, 4), MulDiv(y, base.y, 8), MulDiv(cx, base.x, 4), MulDiv(cy, base.y, 8)};
}

// A font the program made: a positive height is the cell height and a negative one the
// character height, in pixels, as CreateFont takes them.
QFont FontOf(const GdiObject& object) {
    QFont font(FaceFor(object.faceName));
    const int wanted = std::abs(object.height);
    if (object.height < 0 || wanted == 0) {
        font.setPixelSize(std::max(1, wanted == 0 ? 11 : wanted));
    } else {
        // The largest character size whose cell fits the asked height.
        int size = wanted;
        for (; size > 1; --size) {
            font.setPixelSize(size);
            if (QFontMetrics(font).height() <= wanted) break;
        }
        font.setPixelSize(size);
    }
    font.setWeight(static_cast<QFont::Weight>(std::clamp(object.weight == 0 ? 400 : object.weight, 100, 900)));
    font.setItalic(object.italic);
    font.setUnderline(object.underline);
    font.setStrikeOut(object.strikeOut);
    return font;
}

// A static's text as Win32 draws it: "&&" is an ampersand, a single "&" only marks the mnemonic.
QString StaticText(const QString& text) {
    QString shown;
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
        else if (text[i] == QLatin1Char('&')) continue;
        shown += text[i];
    }
    return shown;
}

// The font narrowed just enough for `text` to fit `room` pixels. The Liberation faces are as wide
// as Arial, a little wider than Microsoft Sans Serif, for which the templates were laid out:
// narrowed, a text shows whole in the place the template gives it.
QFont FittedFont(QFont font, const QString& text, int room) {
    const int needed = QFontMetrics(font).horizontalAdvance(text);
    if (needed <= room || needed <= 0 || room <= 0) return font;
    int stretch = std::max(70, room * 100 / needed);
    for (; stretch > 70; --stretch) {
        font.setStretch(stretch);
        if (QFontMetrics(font).horizontalAdvance(text) <= room) break;
    }
    font.setStretch(stretch);
    return font;
}

QColor ColourOf(COLORREF colour) {
    return {static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
            static_cast<int>((colour >> 16) & 0xFF)};
}

qt::PortDescriber& Describer() {
    static qt::PortDescriber describer;
    return describer;
}
std::mutex g_describerMutex;

// ---- The dialog window ----------------------------------------------------------------------------

// A group box drawn as Windows draws one: a line round it through the middle of its title, on
// the ground its colours give it. (Fusion's frame is a shaded picture that greys the inside.)
class GroupBox : public QGroupBox {
public:
    using QGroupBox::QGroupBox;

protected:
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        QStyleOptionGroupBox option;
        initStyleOption(&option);
        option.subControls &= ~QStyle::SC_GroupBoxFrame;  // the style draws the title alone
        painter.drawComplexControl(QStyle::CC_GroupBox, option);
        const QRect title = style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, this);
        const int top = title.isEmpty() ? 0 : title.center().y();
        const int right = width() - 1, bottom = height() - 1;
        painter.setPen(palette().color(QPalette::Dark));
        painter.drawLine(0, top, 0, bottom);
        painter.drawLine(0, bottom, right, bottom);
        painter.drawLine(right, top, right, bottom);
        if (title.isEmpty()) {
            painter.drawLine(0, top, right, top);
        } else {
            painter.drawLine(0, top, std::max(0, title.left() - 2), top);
            painter.drawLine(std::min(right, title.right() + 2), top, right, top);
        }
    }
};

class DialogWindow;
std::vector<DialogWindow*> g_shown;  // UI thread only, outermost first

struct Control {
    HWND hwnd = nullptr;
    DialogItem item;
    std::size_t index = 0;  // in the template
    QWidget* widget = nullptr;
};

class DialogWindow : public QDialog {
public:
    DialogWindow(CDialog& dialog, const DialogTemplate& dialogTemplate, QWidget* parent);

    HWND Handle() const { return m_hwnd; }
    QWidget* WidgetOf(HWND hwnd) const {
        if (hwnd == m_hwnd) return const_cast<DialogWindow*>(this);
        for (const Control& control : m_controls)
            if (control.hwnd == hwnd) return control.widget;
        return nullptr;
    }
    bool Owns(HWND hwnd) const { return hwnd == m_hwnd || WidgetOf(hwnd) != nullptr; }

    // Copies the state of `hwnd` (a control or the dialog itself) into its widget.
    void Sync(HWND hwnd);
    void SyncAll();
    void Closing() { m_closing = true; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override { PostCancel(); }
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    CDialog* Dialog() const { return dynamic_cast<CDialog*>(CWnd::FromHandle(m_hwnd)); }
    void PostCancel() {
        if (CDialog* dialog = Dialog()) dialog->PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    }
    QWidget* MakeWidget(Control& control);
    void SyncControl(Control& control, CWnd& window);
    void ApplyColours(QWidget* widget, CWnd& window, bool fill);
    // The system menu's items (the framework's window menu) as actions of `menu`.
    void FillSystemMenu(QMenu& menu);
    void SystemCommand(std::uintptr_t id) {
        if (CDialog* dialog = Dialog()) dialog->SendMessage(WM_SYSCOMMAND, id, 0);
    }
    void PlaceAboutEntry();

    HWND m_hwnd;
    UINT m_templateId;
    QFont m_font;
    BaseUnits m_base;
    std::vector<Control> m_controls;
    QToolButton* m_aboutEntry = nullptr;
    bool m_syncing = false;  // widget signals while the backend writes a widget are not input
    bool m_closing = false;
};

DialogWindow::DialogWindow(CDialog& dialog, const DialogTemplate& dialogTemplate, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::CustomizeWindowHint),
      m_hwnd(dialog.GetSafeHwnd()),
      m_templateId(dialogTemplate.id),
      m_font(qt::DialogFont(dialogTemplate)),
      m_base(MeasureBaseUnits(m_font)) {
    setFont(m_font);
    setObjectName(QStringLiteral("dialog%1").arg(dialogTemplate.id));
    setFixedSize(MulDiv(dialogTemplate.cx, m_base.x, 4), MulDiv(dialogTemplate.cy, m_base.y, 8));
    // The dialog's own loop runs it; Qt's modality keeps the windows below from input.
    setWindowModality(parent != nullptr ? Qt::ApplicationModal : Qt::NonModal);
    const std::vector<CWnd*>& children = dialog.ChildWindows();
    for (std::size_t i = 0; i < dialogTemplate.items.size() && i < children.size(); ++i) {
        Control control{children[i]->GetSafeHwnd(), dialogTemplate.items[i], i, nullptr};
        control.widget = MakeWidget(control);
        control.widget->setGeometry(DluRect(m_base, control.item.x, control.item.y, control.item.cx, control.item.cy));
        m_controls.push_back(control);
    }
}

QWidget* DialogWindow::MakeWidget(Control& control) {
    const DialogItem& item = control.item;
    const HWND hwnd = control.hwnd;
    QWidget* widget = nullptr;
    switch (item.kind) {
        case WindowKind::GroupBox: {
            auto* box = new GroupBox(this);
            if ((item.style & BS_CENTER) == BS_CENTER) box->setAlignment(Qt::AlignHCenter);
            widget = box;
            break;
        }
        case WindowKind::Button:
        case WindowKind::MfcButton: {
            auto* button = new QPushButton(this);
            button->setAutoDefault(false);
            button->setDefault((item.style & 0x0F) == BS_DEFPUSHBUTTON);
            if (item.kind == WindowKind::MfcButton) button->setIconSize(QSize(32, 32));
            connect(button, &QPushButton::clicked, this, [this, hwnd] {
                if (!m_syncing) afx::SendMessage(hwnd, BM_CLICK, 0, 0);
            });
            widget = button;
            break;
        }
        case WindowKind::CheckBox: {
            auto* box = new QCheckBox(this);
            // Text on the left of its box, aligned right against it.
            if ((item.style & BS_LEFTTEXT) != 0) box->setLayoutDirection(Qt::RightToLeft);
            connect(box, &QCheckBox::clicked, this, [this, hwnd] {
                if (m_syncing) return;
                afx::SendMessage(hwnd, BM_CLICK, 0, 0);
                Sync(hwnd);  // the control's state stands, whatever the widget did by itself
            });
            widget = box;
            break;
        }
        case WindowKind::ComboBox: {
            auto* combo = new QComboBox(this);
            combo->setEditable((item.style & 0x03) == CBS_DROPDOWN);
            combo->setInsertPolicy(QComboBox::NoInsert);
            combo->setMaxVisibleItems(std::max(1, item.cy * m_base.y / 8 / std::max(1, combo->fontMetrics().height()) - 1));
            connect(combo, &QComboBox::activated, this, [this, hwnd](int index) {
                if (m_syncing) return;
                auto* list = dynamic_cast<CComboBox*>(CWnd::FromHandle(hwnd));
                if (list == nullptr) return;
                list->SetCurSel(index);
                if (CDialog* dialog = Dialog())
                    dialog->SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<UINT>(list->GetDlgCtrlID()), CBN_SELCHANGE),
                                        reinterpret_cast<LPARAM>(hwnd));
            });
            if (QLineEdit* edit = combo->lineEdit()) {
                connect(edit, &QLineEdit::textEdited, this, [this, hwnd](const QString& text) {
                    CWnd* list = CWnd::FromHandle(hwnd);
                    if (m_syncing || list == nullptr) return;
                    list->SetWindowText(text.toStdWString().c_str());
                    if (CDialog* dialog = Dialog())
                        dialog->SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<UINT>(list->GetDlgCtrlID()), CBN_EDITCHANGE),
                                            reinterpret_cast<LPARAM>(hwnd));
                });
            }
            widget = combo;
            break;
        }
        case WindowKind::ProgressBar: {
            auto* bar = new QProgressBar(this);
            bar->setTextVisible(false);
            widget = bar;
            break;
        }
        default: {
            auto* label = new QLabel(this);
            label->setTextFormat(Qt::PlainText);
            widget = label;
            break;
        }
    }
    widget->setObjectName(QStringLiteral("control%1").arg(item.id));
    return widget;
}

void DialogWindow::ApplyColours(QWidget* widget, CWnd& window, bool fill) {
    CDialog* dialog = Dialog();
    if (dialog == nullptr) return;
    CDC dc;
    HBRUSH brush = dialog->CtlColorFor(&window, &dc);
    GdiObject object;
    // A brush the dialog has already released keeps what was shown.
    if (brush == nullptr || !LookupGdiObject(brush, &object) || object.kind != GdiObject::Kind::Brush) return;
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, ColourOf(object.color));
    palette.setColor(QPalette::WindowText, ColourOf(dc.TextColor()));
    widget->setPalette(palette);
    // A button fills with its Button role, which keeps the style's grey: the brush is the ground.
    if (fill) widget->setBackgroundRole(QPalette::Window);
    widget->setAutoFillBackground(fill);
}

void DialogWindow::SyncControl(Control& control, CWnd& window) {
    QWidget* widget = control.widget;
    const DWORD style = window.GetStyle();
    const QString text = ToQ(window.GetWindowText().Str());
    widget->setEnabled((style & WS_DISABLED) == 0);
    switch (control.item.kind) {
        case WindowKind::GroupBox:
            static_cast<QGroupBox*>(widget)->setTitle(StaticText(text));
            ApplyColours(widget, window, true);
            break;
        case WindowKind::Button:
        case WindowKind::MfcButton: {
            auto* button = static_cast<QPushButton*>(widget);
            button->setText(text);
            if (auto* mfc = dynamic_cast<CMFCButton*>(&window)) {
                const QPixmap icon = qt::IconPicture(mfc->GetIcon(), 32);
                button->setIcon(icon.isNull() ? QIcon() : QIcon(icon));
                button->setToolTip(ToQ(mfc->GetTooltip().Str()));
            }
            ApplyColours(widget, window, false);
            break;
        }
        case WindowKind::CheckBox: {
            auto* box = static_cast<QCheckBox*>(widget);
            box->setText(text);
            QStyleOptionButton option;
            option.initFrom(box);
            const int indicator = box->style()->pixelMetric(QStyle::PM_IndicatorWidth, &option, box) +
                                  box->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &option, box) + 2;
            box->setFont(FittedFont(m_font, StaticText(text), box->width() - indicator));
            if (auto* button = dynamic_cast<CButton*>(&window)) box->setChecked(button->GetCheck() == BST_CHECKED);
            ApplyColours(widget, window, true);
            break;
        }
        case WindowKind::ComboBox: {
            auto* combo = static_cast<QComboBox*>(widget);
            auto* list = dynamic_cast<CComboBox*>(&window);
            if (list == nullptr) break;
            QStringList items;
            for (const CString& entry : list->Items()) items << ToQ(entry.Str());
            QStringList shown;
            for (int i = 0; i < combo->count(); ++i) shown << combo->itemText(i);
            if (items != shown) {
                combo->clear();
                combo->addItems(items);
            }
            combo->setCurrentIndex(list->GetCurSel());
            if (combo->isEditable() && combo->currentText() != text) combo->setEditText(text);
            // The edit field is as high as its font makes it; the template's height is the
            // height of the dropped list, as on Windows.
            const QRect place = DluRect(m_base, control.item.x, control.item.y, control.item.cx, control.item.cy);
            combo->setGeometry(place.x(), place.y(), place.width(), combo->sizeHint().height());
            ApplyColours(widget, window, false);
            break;
        }
        case WindowKind::ProgressBar: {
            auto* bar = static_cast<QProgressBar*>(widget);
            if (auto* progress = dynamic_cast<CProgressCtrl*>(&window)) {
                int lower = 0, upper = 100;
                progress->GetRange(lower, upper);
                bar->setRange(std::min(lower, upper), std::max(lower, upper));
                bar->setValue(progress->GetPos());
            }
            ApplyColours(widget, window, false);
            break;
        }
        default: {
            auto* label = static_cast<QLabel*>(widget);
            const QRect place = DluRect(m_base, control.item.x, control.item.y, control.item.cx, control.item.cy);
            const bool border = (style & WS_BORDER) != 0;
            label->setFrameStyle(border ? QFrame::Box | QFrame::Plain : QFrame::NoFrame);
            label->setLineWidth(1);
            QFont font = m_font;
            GdiObject fontObject;
            if (HFONT handle = window.GetFontHandle(); handle != nullptr && LookupGdiObject(handle, &fontObject) &&
                                                        fontObject.kind == GdiObject::Kind::Font)
                font = FontOf(fontObject);
            label->setFont(font);
            const DWORD type = style & SS_TYPEMASK;
            auto* picture = dynamic_cast<CStatic*>(&window);
            if (type == SS_BITMAP) {
                // A bitmap picture takes the size of its bitmap (and border), keeping its corner.
                GdiObject bitmap;
                HBITMAP handle = picture != nullptr ? picture->GetBitmap() : nullptr;
                if (handle != nullptr && LookupGdiObject(handle, &bitmap) && bitmap.kind == GdiObject::Kind::Bitmap) {
                    label->setPixmap(qt::BitmapPicture(bitmap.resourceId));
                    const int frame = border ? 2 : 0;
                    label->setGeometry(place.x(), place.y(), bitmap.width + frame, bitmap.height + frame);
                } else {
                    label->clear();
                    label->setGeometry(place);
                }
                label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            } else if (type == SS_ICON) {
                // The icon the template names (or its text, "#128"), else the application's own.
                QPixmap icon = qt::TemplateItemIcon(m_templateId, control.index, 32);
                bool numbered = false;
                const UINT id = text.startsWith(QLatin1Char('#')) ? text.mid(1).toUInt(&numbered) : 0;
                if (icon.isNull() && numbered) icon = qt::IconPictureById(id, 32);
                if (icon.isNull() && !g_shown.empty()) {
                    if (CWnd* outer = CWnd::FromHandle(g_shown.front()->Handle())) icon = qt::IconPicture(outer->GetIcon(TRUE), 32);
                }
                label->setPixmap(icon);
                label->setGeometry(place.x(), place.y(), 32, 32);
            } else {
                label->setText(StaticText(text));
                label->setFont(FittedFont(font, StaticText(text), place.width() - (border ? 2 : 0)));
                Qt::Alignment align = Qt::AlignTop;
                if (type == SS_CENTER) align |= Qt::AlignHCenter;
                else if (type == SS_RIGHT) align |= Qt::AlignRight;
                else align |= Qt::AlignLeft;
                label->setAlignment(align);
                label->setGeometry(place);
            }
            ApplyColours(widget, window, true);
            break;
        }
    }
    widget->setHidden((style & WS_VISIBLE) == 0);
}

void DialogWindow::Sync(HWND hwnd) {
    CWnd* window = CWnd::FromHandle(hwnd);
    if (window == nullptr) return;
    m_syncing = true;
    if (hwnd == m_hwnd) {
        auto* dialog = static_cast<CDialog*>(window);
        setWindowTitle(ToQ(dialog->GetWindowText().Str()));
        const QPixmap icon = qt::IconPicture(dialog->GetIcon(TRUE), 32);
        if (!icon.isNull()) setWindowIcon(QIcon(icon));
        ApplyColours(this, *dialog, true);
        // The window goes as soon as the dialog has ended; its workers may still finish.
        if (dialog->ModalEnded() && isVisible()) hide();
    } else {
        for (Control& control : m_controls)
            if (control.hwnd == hwnd) SyncControl(control, *window);
    }
    m_syncing = false;
}

void DialogWindow::SyncAll() {
    Sync(m_hwnd);
    for (Control& control : m_controls) Sync(control.hwnd);
    PlaceAboutEntry();
}

void DialogWindow::FillSystemMenu(QMenu& menu) {
    CWnd* window = CWnd::FromHandle(m_hwnd);
    CMenu* systemMenu = window != nullptr ? window->GetSystemMenu(FALSE) : nullptr;
    if (systemMenu == nullptr) return;
    for (const CMenu::Item& item : systemMenu->Items()) {
        if ((item.flags & MF_SEPARATOR) != 0) {
            if (!menu.isEmpty()) menu.addSeparator();
            continue;
        }
        const std::uintptr_t id = item.id;
        QAction* action = menu.addAction(ToQ(item.text.Str()));
        // Queued: the command (a dialog of its own) runs once the menu has closed.
        connect(action, &QAction::triggered, this, [this, id] { SystemCommand(id); }, Qt::QueuedConnection);
    }
}

// Linux has no window menu to add items to: the items the dialog puts in its system menu are in
// its context menu (a right click anywhere on the dialog), and the last of them is also a small
// flat button in the dialog's lower left corner, below the status line, where the template
// leaves the room and where such an entry is looked for in a fixed-size dialog.
void DialogWindow::PlaceAboutEntry() {
    CWnd* window = CWnd::FromHandle(m_hwnd);
    CMenu* systemMenu = window != nullptr ? window->GetSystemMenu(FALSE) : nullptr;
    if (systemMenu == nullptr || m_aboutEntry != nullptr) return;
    std::vector<CMenu::Item> items = systemMenu->Items();
    std::erase_if(items, [](const CMenu::Item& item) { return (item.flags & MF_SEPARATOR) != 0; });
    if (items.empty()) return;
    const CMenu::Item entry = items.back();
    m_aboutEntry = new QToolButton(this);
    m_aboutEntry->setObjectName(QStringLiteral("systemMenuEntry"));
    m_aboutEntry->setAutoRaise(true);
    m_aboutEntry->setText(ToQ(entry.text.Str()));
    m_aboutEntry->setCursor(Qt::PointingHandCursor);
    QPalette palette = m_aboutEntry->palette();
    palette.setColor(QPalette::ButtonText, QColor(0, 70, 160));
    m_aboutEntry->setPalette(palette);
    m_aboutEntry->adjustSize();
    m_aboutEntry->move(MulDiv(4, m_base.x, 4), height() - m_aboutEntry->height() - MulDiv(1, m_base.y, 8));
    const std::uintptr_t id = entry.id;
    connect(m_aboutEntry, &QToolButton::clicked, this, [this, id] { SystemCommand(id); });
    m_aboutEntry->show();
}

void DialogWindow::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    FillSystemMenu(menu);
    if (menu.isEmpty()) return;
    menu.exec(event->globalPos());
}

void DialogWindow::keyPressEvent(QKeyEvent* event) {
    // Escape is the dialog's cancel command, as the Windows dialog manager makes it.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        PostCancel();
        return;
    }
    QDialog::keyPressEvent(event);
}

void DialogWindow::closeEvent(QCloseEvent* event) {
    if (m_closing) {
        QDialog::closeEvent(event);
        return;
    }
    // The close box is the window menu's Close: the dialog decides what it does.
    event->ignore();
    if (CDialog* dialog = Dialog()) dialog->PostMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
}

DialogWindow* WindowFor(HWND hwnd) {
    for (DialogWindow* window : g_shown)
        if (window->Owns(hwnd)) return window;
    return nullptr;
}

// The tool tip of a port list: asked of the describer when Qt is about to show it.
class PortTipFilter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::ToolTip) return false;
        auto* combo = qobject_cast<QComboBox*>(watched);
        if (combo == nullptr) return false;
        qt::PortDescriber describer;
        {
            std::lock_guard<std::mutex> guard(g_describerMutex);
            describer = Describer();
        }
        const std::wstring text = describer ? describer(combo->currentText().toStdWString()) : std::wstring();
        combo->setToolTip(ToQ(text));
        return false;  // Qt shows the tool tip just set (none when it is empty)
    }
};

}  // namespace

// ---- The program's side --------------------------------------------------------------------------

namespace qt {

void EnsureApplication() {
    if (QCoreApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "quintara";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);  // lives as long as the process
    }
    // The dialogs end the program, not the last window's closing.
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) app->setQuitOnLastWindowClosed(false);
}

void SetPortDescriber(PortDescriber describer) {
    std::lock_guard<std::mutex> guard(g_describerMutex);
    Describer() = std::move(describer);
}

std::vector<QDialog*> ShownDialogs() { return {g_shown.begin(), g_shown.end()}; }

QWidget* WidgetOf(HWND window) {
    DialogWindow* dialog = WindowFor(window);
    return dialog != nullptr ? dialog->WidgetOf(window) : nullptr;
}

QFont DialogFont(const DialogTemplate& dialogTemplate) {
    QFont font(FaceFor(dialogTemplate.fontFace));
    // Points on a 96 dpi screen, the size Windows gives the dialog font at 100 % scaling.
    font.setPixelSize(MulDiv(dialogTemplate.fontPoints, 96, 72));
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

}  // namespace qt

// ---- The backend --------------------------------------------------------------------------------

namespace backend {

bool EnterModal() {
    State& state = TheState();
    Receiver* receiver = nullptr;
    return TheUiThread().Enter(
        [&] {
            qt::EnsureApplication();
            receiver = new Receiver;
        },
        [&] {
            state.receiver = receiver;
            state.postedPending = 0;
        });
}

void LeaveModal(bool outermost) {
    if (!outermost) return;
    State& state = TheState();
    Receiver* receiver = nullptr;
    TheUiThread().Leave([&] {
        receiver = state.receiver;
        state.receiver = nullptr;
        state.postedPending = 0;
    });
    // Messages still queued go with their receiver, and so do the timers.
    state.timers.clear();
    delete receiver;
}

bool Send(const std::function<void()>& call) {
    UiThread& service = TheUiThread();
    return service.Send(call, [&](std::unique_lock<std::mutex>& lock) {
        return service.Await(lock, call, [](std::uint64_t id) {
            // Calls come ahead of posted messages, as a Win32 loop serves sent messages first.
            QCoreApplication::postEvent(TheState().receiver, new CallEvent(id), Qt::HighEventPriority);
        });
    });
}

bool Post(const MSG& msg) {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (!TheUiThread().Serving()) return false;
    ++state.postedPending;
    // One receiver and one priority: Qt delivers them in posting order.
    QCoreApplication::postEvent(state.receiver, new MessageEvent(msg));
    return true;
}

void RunModalLoop(CDialog& dialog) {
    RunLoop([&] { return dialog.ModalEnded(); });
}

void RunLoopUntil(const std::function<bool()>& done) {
    RunLoop([&] {
        {
            State& state = TheState();
            std::lock_guard<std::mutex> guard(state.mutex);
            if (state.postedPending > 0) return false;
        }
        return done();
    });
}

void Wake() {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.receiver != nullptr) QCoreApplication::postEvent(state.receiver, new QEvent(kWakeEvent));
}

bool SetTimer(HWND window, std::uintptr_t id, unsigned int elapseMs) {
    State& state = TheState();
    Receiver* receiver = nullptr;
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        receiver = state.receiver;
    }
    if (receiver == nullptr) return false;
    QTimer*& timer = state.timers[{window, id}];
    if (timer == nullptr) {
        timer = new QTimer(receiver);
        QObject::connect(timer, &QTimer::timeout, receiver, [window, id] {
            backend::Dispatch(MSG{window, WM_TIMER, id, 0, 0});
            CheckLoops();
        });
    }
    timer->start(static_cast<int>(std::max(1u, elapseMs)));
    return true;
}

bool KillTimer(HWND window, std::uintptr_t id) {
    State& state = TheState();
    auto found = state.timers.find({window, id});
    if (found == state.timers.end()) return false;
    delete found->second;
    state.timers.erase(found);
    return true;
}

void WindowChanged(CWnd& window) {
    if (!IsUiThread()) return;
    if (DialogWindow* shown = WindowFor(window.GetSafeHwnd())) shown->Sync(window.GetSafeHwnd());
}

void DialogCreated(CDialog& dialog) {
    const DialogTemplate* dialogTemplate = FindDialogTemplate(dialog.TemplateId());
    if (dialogTemplate == nullptr) return;
    QWidget* parent = g_shown.empty() ? nullptr : g_shown.back();
    auto* window = new DialogWindow(dialog, *dialogTemplate, parent);
    g_shown.push_back(window);
    window->SyncAll();
}

void DialogReady(CDialog& dialog) {
    DialogWindow* window = WindowFor(dialog.GetSafeHwnd());
    if (window == nullptr) return;
    static PortTipFilter* const tips = new PortTipFilter;
    window->SyncAll();
    // The port lists' tool tips name the device behind the selected port, asked when shown.
    for (QComboBox* combo : window->findChildren<QComboBox*>()) combo->installEventFilter(tips);
    // Centred on the screen (a nested dialog on its owner), as the templates ask.
    QWidget* owner = window->parentWidget();
    const QRect around = owner != nullptr ? owner->frameGeometry()
                         : window->screen() != nullptr ? window->screen()->availableGeometry()
                                                       : QRect();
    if (around.isValid()) window->move(around.center() - window->rect().center());
    window->show();
    if (QGuiApplication::platformName() != QStringLiteral("offscreen")) {
        window->raise();
        window->activateWindow();
    }
}

void DialogDestroying(CDialog& dialog) {
    DialogWindow* window = WindowFor(dialog.GetSafeHwnd());
    if (window == nullptr) return;
    std::erase(g_shown, window);
    window->Closing();
    window->hide();
    delete window;
}

}  // namespace backend
}  // namespace platform::afx
