// The real dialog on the Qt backend, worked through its widgets with QTest as an operator would:
// the dialog runs on the main thread (Qt's GUI thread) and a driver thread acts and looks
// through calls the UI thread serves.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QToolButton>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/quintara.h"
#include "gui/options.h"
#include "app/quintaradlg.h"
#include "platform/afx/qt/qt.h"
#include "sim/bench.h"
#include "sim/installation.h"
#include "startup/version.h"
#include "tests/support/probe_dialog.h"

CQuintaraApp theApp;

namespace {

using namespace std::chrono_literals;
namespace qt = platform::afx::qt;

const wchar_t* const kIdleText = L"Click the Start Button to Kick Start the Test";
const wchar_t* const kPassedText = L"All Test has completed Successfully...";
const wchar_t* const kPausedText = L"Test is interrupted and Run Test to restart...";

QString Q(const wchar_t* text) { return QString::fromWCharArray(text); }

unsigned BitmapId(HBITMAP bitmap) {
    GdiObject object;
    return bitmap != nullptr && LookupGdiObject(bitmap, &object) ? object.resourceId : 0;
}

// A bench installed, the dialog run on this (the GUI) thread, and a driver on its own thread.
class GuiTest : public ::testing::Test {
protected:
    void SetUp() override { qt::EnsureApplication(); }

    void UseBench(const std::string& name) {
        std::string error;
        m_bench = name.empty() ? sim::Bench::Default()
                               : sim::Bench::LoadFile(std::string(QUINTARA_BENCHES_DIR) + "/" + name + ".json", &error);
        ASSERT_NE(m_bench, nullptr) << error;
        m_installation = std::make_unique<sim::Installation>(*m_bench);
    }

    // Runs the dialog until it ends, with `drive` on the driver thread once it shows; returns
    // the dialog's result. The driver ends the dialog; a driver that failed presses Escape.
    std::intptr_t Run(const std::function<void()>& drive) {
        if (m_installation == nullptr) UseBench("");
        std::atomic<bool> shown{false};
        std::thread driver([&] {
            while (!shown.load()) std::this_thread::sleep_for(5ms);
            drive();
            if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure())
                m_dialog.PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        });
        // Fires once the dialog's own loop runs, that is once it is shown.
        QTimer::singleShot(0, [&] { shown = true; });
        const std::intptr_t result = m_dialog.DoModal();
        driver.join();
        return result;
    }

    // Runs `call` on the UI thread and returns what it returns.
    template <typename F>
    auto Ui(F&& call) {
        return m_dialog.OnUiThread(std::forward<F>(call));
    }

    // Polls on the UI thread until `done()` holds; false at the time-out.
    bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (Ui([&] { return done(); })) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    template <typename W>
    W* Widget(CWnd& control) {
        return qobject_cast<W*>(qt::WidgetOf(control.GetSafeHwnd()));
    }
    QDialog* Window() { return qobject_cast<QDialog*>(qt::WidgetOf(m_dialog.GetSafeHwnd())); }

    // A click where the operator clicks a check box: on its box, which is right of the text
    // when the text is on the left.
    void ClickCheck(CButton& box) {
        Ui([&] {
            QCheckBox* widget = Widget<QCheckBox>(box);
            const int x = widget->layoutDirection() == Qt::RightToLeft ? widget->width() - 7 : 7;
            QTest::mouseClick(widget, Qt::LeftButton, {}, QPoint(x, widget->height() / 2));
        });
    }
    void ClickRun() {
        Ui([&] { QTest::mouseClick(Widget<QPushButton>(m_dialog.m_btnRun), Qt::LeftButton); });
    }
    // Chooses `name` in a port list as the operator does, from the list's items.
    void ChoosePort(CComboBox& list, const std::wstring& name) {
        Ui([&] {
            QComboBox* combo = Widget<QComboBox>(list);
            const int index = combo->findText(QString::fromStdWString(name));
            ASSERT_GE(index, 0);
            combo->setCurrentIndex(index);
            emit combo->activated(index);
        });
    }

    // Saves what the dialog shows as test-artifacts/gui/<name>.png.
    void Screenshot(const std::string& name) {
        Ui([&] {
            const QString file = QStringLiteral(QUINTARA_GUI_ARTIFACTS "/%1.png").arg(QString::fromStdString(name));
            EXPECT_TRUE(Window()->grab().save(file)) << file.toStdString();
        });
    }

    bool WaitForStatus(const wchar_t* text, unsigned picture, std::chrono::milliseconds timeout) {
        return WaitUntil([&] {
            return Widget<QLabel>(m_dialog.m_txtStatus)->text() == Q(text) &&
                   BitmapId(m_dialog.m_picStatus.GetBitmap()) == picture &&
                   Widget<QPushButton>(m_dialog.m_btnRun)->text() != QStringLiteral("Pause Test");
        }, timeout);
    }

    std::unique_ptr<sim::Bench> m_bench;
    std::unique_ptr<sim::Installation> m_installation;
    CQuintaraDlg m_dialog;

    void TearDown() override {
        EXPECT_EQ(AfxLiveWorkerCount(), 0);
        m_installation.reset();
    }
};

// Windows' base units of a dialog font: the average width of the letters, the cell height.
struct Base {
    int x, y;
};
Base Measure(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return {(letters / 26 + 1) / 2, metrics.height()};
}
int Px(int units, int base, int per) { return (units * base + per / 2) / per; }

TEST_F(GuiTest, EveryControlSitsAtItsTemplatePlaceInPixelsOfTheDialogFont) {
    const DialogTemplate* main = FindDialogTemplate(IDD_QUINTARA_DIALOG);
    ASSERT_NE(main, nullptr);
    // 8 points at 96 dpi is 11 pixels; Microsoft Sans Serif is shown in Liberation Sans.
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(11);
    if (QFontInfo(font).family() != QStringLiteral("Liberation Sans"))
        GTEST_SKIP() << "the Liberation fonts (fonts-liberation) are not installed";
    const Base base = Measure(font);
    ASSERT_GT(base.x, 3);
    ASSERT_GT(base.y, 9);

    Run([&] {
        Ui([&] {
            QDialog* window = Window();
            ASSERT_NE(window, nullptr);
            EXPECT_EQ(window->windowTitle(), Q(main->caption.c_str()));
            EXPECT_EQ(window->size(), QSize(Px(main->cx, base.x, 4), Px(main->cy, base.y, 8)));
            const std::vector<CWnd*>& children = m_dialog.ChildWindows();
            ASSERT_EQ(children.size(), main->items.size());
            for (std::size_t i = 0; i < main->items.size(); ++i) {
                const DialogItem& item = main->items[i];
                SCOPED_TRACE(QString::fromStdWString(item.text).toStdString() + " id " + std::to_string(item.id));
                QWidget* widget = qt::WidgetOf(children[i]->GetSafeHwnd());
                ASSERT_NE(widget, nullptr);
                const QRect expected(Px(item.x, base.x, 4), Px(item.y, base.y, 8), Px(item.cx, base.x, 4),
                                     Px(item.cy, base.y, 8));
                EXPECT_EQ(widget->pos(), expected.topLeft());
                switch (item.kind) {
                    case WindowKind::ComboBox:
                        // The template's height is the dropped list's; the field is the font's.
                        ASSERT_NE(qobject_cast<QComboBox*>(widget), nullptr);
                        EXPECT_TRUE(qobject_cast<QComboBox*>(widget)->isEditable());
                        EXPECT_EQ(widget->width(), expected.width());
                        EXPECT_LT(widget->height(), expected.height());
                        break;
                    case WindowKind::CheckBox:
                        ASSERT_NE(qobject_cast<QCheckBox*>(widget), nullptr);
                        EXPECT_EQ(qobject_cast<QCheckBox*>(widget)->text(), Q(item.text.c_str()));
                        EXPECT_FALSE(qobject_cast<QCheckBox*>(widget)->isChecked());
                        EXPECT_EQ(widget->size(), expected.size());
                        break;
                    case WindowKind::ProgressBar:
                        ASSERT_NE(qobject_cast<QProgressBar*>(widget), nullptr);
                        EXPECT_EQ(qobject_cast<QProgressBar*>(widget)->value(), 0);
                        EXPECT_EQ(qobject_cast<QProgressBar*>(widget)->maximum(), 100);
                        EXPECT_EQ(widget->size(), expected.size());
                        break;
                    case WindowKind::MfcButton:
                        ASSERT_NE(qobject_cast<QPushButton*>(widget), nullptr);
                        EXPECT_EQ(qobject_cast<QPushButton*>(widget)->text(), QStringLiteral("&Run Test"));
                        EXPECT_FALSE(qobject_cast<QPushButton*>(widget)->icon().isNull());
                        EXPECT_EQ(widget->toolTip(), QStringLiteral("Run Test"));
                        EXPECT_EQ(widget->size(), expected.size());
                        break;
                    case WindowKind::GroupBox:
                        ASSERT_NE(qobject_cast<QGroupBox*>(widget), nullptr);
                        EXPECT_EQ(qobject_cast<QGroupBox*>(widget)->title(), Q(item.text.c_str()));
                        EXPECT_EQ(widget->size(), expected.size());
                        break;
                    default: {
                        auto* label = qobject_cast<QLabel*>(widget);
                        ASSERT_NE(label, nullptr);
                        if (item.id == IDC_STATUS_PICTURE) {
                            // A bitmap picture takes its bitmap's size and its border.
                            ASSERT_FALSE(label->pixmap().isNull());
                            EXPECT_EQ(label->pixmap().size(), QSize(92, 92));
                            EXPECT_EQ(widget->size(), QSize(94, 94));
                        } else {
                            EXPECT_EQ(widget->size(), expected.size());
                        }
                        if (item.id == IDC_STATUS_TEXT) {
                            EXPECT_EQ(label->text(), Q(kIdleText));
                            EXPECT_EQ(QFontInfo(label->font()).family(), QStringLiteral("Liberation Sans"));
                            // Arial 12 pixels: a character cell 12 pixels high.
                            EXPECT_LE(QFontMetrics(label->font()).height(), 12);
                            EXPECT_GE(QFontMetrics(label->font()).height(), 11);
                        } else if (item.id == IDC_STATIC) {
                            EXPECT_EQ(label->text(), Q(item.text.c_str()));
                        }
                        const Qt::Alignment horizontal = label->alignment() & Qt::AlignHorizontal_Mask;
                        if ((item.style & SS_TYPEMASK) == SS_RIGHT) {
                            EXPECT_EQ(horizontal, Qt::AlignRight);
                        } else if ((item.style & SS_TYPEMASK) == SS_CENTER) {
                            EXPECT_EQ(horizontal, Qt::AlignHCenter);
                        }
                    }
                }
            }
            // Shown at start: everything but the Y-cable label and its port list.
            EXPECT_FALSE(Widget<QLabel>(m_dialog.m_lblYCableDevice)->isVisible());
            EXPECT_FALSE(Widget<QComboBox>(m_dialog.m_cbYCableDevice)->isVisible());
            EXPECT_TRUE(Widget<QComboBox>(m_dialog.m_cbDevice2)->isVisible());
        });
        Screenshot("idle");
        m_dialog.PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    });
}

// The colour drawn at `at`, as "rgb(r,g,b)".
std::string RgbAt(const QImage& image, const QPoint& at) {
    const QRgb pixel = image.pixel(at);
    return "rgb(" + std::to_string(qRed(pixel)) + "," + std::to_string(qGreen(pixel)) + "," +
           std::to_string(qBlue(pixel)) + ")";
}

// Points of `widget`, in its own coordinates, where its ground shows beside its text: for a
// check box between the box and the text and above the text, for a label left and right of its
// text where there is room, for a group box below its title and inside it. Empty for other
// widgets.
std::vector<QPoint> PointsBesideText(QWidget* widget) {
    std::vector<QPoint> points;
    if (auto* box = qobject_cast<QCheckBox*>(widget)) {
        QStyleOptionButton option;
        option.initFrom(box);
        option.text = box->text();
        const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
        const QRect contents = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
        // The middle of the gap between the box and the text, whichever side the text is on.
        const int gapLeft = indicator.right() < contents.left() ? indicator.right() : contents.right();
        const int gapRight = indicator.right() < contents.left() ? contents.left() : indicator.left();
        if (gapRight - gapLeft >= 2) points.emplace_back((gapLeft + gapRight) / 2, indicator.center().y());
        // Above the middle of the text, which is centred in the box's height.
        const int textWidth = box->fontMetrics().horizontalAdvance(box->text());
        const int textLeft = box->layoutDirection() == Qt::RightToLeft ? contents.right() - textWidth : contents.left();
        if ((box->height() - box->fontMetrics().height()) / 2 >= 1) points.emplace_back(textLeft + textWidth / 2, 0);
    } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
        QStyleOptionGroupBox option;
        option.initFrom(group);
        option.text = group->title();
        option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
        option.textAlignment = group->alignment();
        const QRect title =
            group->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, group);
        points.emplace_back(title.center().x(), title.bottom() + 4);
        points.emplace_back(6, group->height() / 2);  // the inside, left of what it holds
    } else if (auto* label = qobject_cast<QLabel*>(widget); label != nullptr && !label->text().isEmpty()) {
        const QRect room = label->contentsRect();
        const int textWidth = label->fontMetrics().horizontalAdvance(label->text());
        const Qt::Alignment align = label->alignment() & Qt::AlignHorizontal_Mask;
        const int textLeft = align == Qt::AlignRight     ? room.right() + 1 - textWidth
                             : align == Qt::AlignHCenter ? room.left() + (room.width() - textWidth) / 2
                                                         : room.left();
        const int y = room.top() + std::min(room.height() - 1, label->fontMetrics().ascent() / 2);
        if (textLeft - room.left() >= 3) points.emplace_back(textLeft - 2, y);
        if (room.right() - (textLeft + textWidth) >= 3) points.emplace_back(textLeft + textWidth + 1, y);
    }
    return points;
}

// What is drawn, read from the rendered dialog: the dialog's face and the ground beside the text
// of every label, group box, the status line and each check box are the colour the dialog's
// colour handler gives them (white), at start and once the Y-cable row is shown.
TEST_F(GuiTest, LabelsCheckBoxesAndTheStatusLineAreDrawnOnTheGroundTheDialogGivesThem) {
    Run([&] {
        const std::string white = "rgb(255,255,255)";  // the brush the dialog gives these controls
        for (const char* moment : {"at start", "with the Y-cable row shown"}) {
            SCOPED_TRACE(moment);
            if (std::string(moment) != "at start") {
                ClickCheck(m_dialog.m_chkYCable);
                ASSERT_TRUE(Ui([&] { return Widget<QLabel>(m_dialog.m_lblYCableDevice)->isVisible(); }));
            }
            Ui([&] {
                QDialog* window = Window();
                ASSERT_NE(window, nullptr);
                const QImage drawn = window->grab().toImage();
                ASSERT_EQ(drawn.size(), window->size());
                // The face: a point of the dialog that no control covers.
                QPoint face(2, 2);
                while (window->childAt(face) != nullptr && face.y() < window->height() - 2) face.ry() += 4;
                ASSERT_EQ(window->childAt(face), nullptr);
                EXPECT_EQ(RgbAt(drawn, face), white) << "the face at " << face.x() << "," << face.y();

                const std::vector<CWnd*>& children = m_dialog.ChildWindows();

                int controlsSeen = 0, checkBoxesSeen = 0;
                for (CWnd* child : children) {
                    const int id = child->GetDlgCtrlID();
                    const bool onWhite = id == IDC_STATIC || id == IDC_STATUS_TEXT || id == IDC_YCABLE_LABEL ||
                                         id == IDC_LOOPBACK || id == IDC_CONFIG_MEMORY || id == IDC_YCABLE;
                    QWidget* widget = qt::WidgetOf(child->GetSafeHwnd());
                    if (!onWhite || widget == nullptr || !widget->isVisible()) continue;
                    const std::vector<QPoint> points = PointsBesideText(widget);
                    const QString text = widget->property("text").toString() + widget->property("title").toString();
                    SCOPED_TRACE("id " + std::to_string(id) + " \"" + text.toStdString() + "\"");
                    // Every check box, and the status line, has room to look at beside its text.
                    if (qobject_cast<QCheckBox*>(widget) != nullptr || id == IDC_STATUS_TEXT) {
                        EXPECT_FALSE(points.empty());
                    }
                    for (const QPoint& point : points) {
                        const QPoint at = widget->mapTo(window, point);
                        ASSERT_EQ(window->childAt(at), widget) << "no other control covers " << at.x() << "," << at.y();
                        EXPECT_EQ(RgbAt(drawn, at), white) << "at " << at.x() << "," << at.y();
                    }
                    controlsSeen += points.empty() ? 0 : 1;
                    checkBoxesSeen += qobject_cast<QCheckBox*>(widget) != nullptr && !points.empty() ? 1 : 0;
                }
                EXPECT_EQ(checkBoxesSeen, 3);
                EXPECT_GE(controlsSeen, 5);
            });
        }
        Screenshot("ground");
        m_dialog.PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    });
}

TEST_F(GuiTest, LoopbackDisablesThePartnerListsAndTheYCableBoxShowsItsList) {
    Run([&] {
        struct State {
            bool device2Enabled, yListEnabled, yListShown, yLabelShown;
        };
        auto now = [&] {
            return Ui([&] {
                return State{Widget<QComboBox>(m_dialog.m_cbDevice2)->isEnabled(),
                             Widget<QComboBox>(m_dialog.m_cbYCableDevice)->isEnabled(),
                             Widget<QComboBox>(m_dialog.m_cbYCableDevice)->isVisible(),
                             Widget<QLabel>(m_dialog.m_lblYCableDevice)->isVisible()};
            });
        };
        struct Step {
            const char* click;
            CButton* box;
            State after;
        };
        const Step steps[] = {
            {"Y cable on", &m_dialog.m_chkYCable, {true, true, true, true}},
            {"loopback on", &m_dialog.m_chkLoopback, {false, false, true, true}},
            {"Y cable off", &m_dialog.m_chkYCable, {false, false, false, false}},
            {"Y cable on again", &m_dialog.m_chkYCable, {false, false, true, true}},
            {"loopback off", &m_dialog.m_chkLoopback, {true, true, true, true}},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.click);
            const bool before = step.box->GetCheck() == BST_CHECKED;
            ClickCheck(*step.box);
            EXPECT_NE(step.box->GetCheck() == BST_CHECKED, before);
            EXPECT_EQ(Ui([&] { return Widget<QCheckBox>(*step.box)->isChecked(); }), !before);
            const State state = now();
            EXPECT_EQ(state.device2Enabled, step.after.device2Enabled);
            EXPECT_EQ(state.yListEnabled, step.after.yListEnabled);
            EXPECT_EQ(state.yListShown, step.after.yListShown);
            EXPECT_EQ(state.yLabelShown, step.after.yLabelShown);
        }
        m_dialog.PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    });
}

// quintara --port: each name joins the three lists as written, sorted among the COM names.
TEST_F(GuiTest, PortNamesFromTheCommandLineJoinTheListsSorted) {
    const char* argv[] = {"quintara", "--port", "rfc2217://[::1]:4001", "--port", "/dev/pts/7", "--port",
                          "rfc2217://127.0.0.1:7000"};
    startup::Choice choice;
    std::vector<std::wstring> ports;
    ASSERT_FALSE(gui::ParseOptions(7, const_cast<char**>(argv), choice, ports).has_value());
    gui::AddPortNamesToDialog(ports);
    Run([&] {
        const std::vector<CString> expected = {L"/dev/pts/7", L"COM1", L"COM2", L"COM3", L"COM4",
                                               L"rfc2217://127.0.0.1:7000", L"rfc2217://[::1]:4001"};
        EXPECT_EQ(m_dialog.m_cbDevice1.Items(), expected);
        EXPECT_EQ(m_dialog.m_cbDevice2.Items(), expected);
        EXPECT_EQ(m_dialog.m_cbYCableDevice.Items(), expected);
        m_dialog.PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    });
    platform::afx::AfxSetDialogReadyHook(nullptr);
}

// --help and --version are answered wherever they stand, before Qt's options are taken out, but a
// name after --port is a port's.
TEST(GuiOptions, AnswerHelpAndVersionWhereverTheyStand) {
    struct Case {
        std::vector<const char*> argv;
        std::optional<int> code;
        std::string printedStart;
    };
    const Case cases[] = {
        {{"quintara", "--version"}, 0, std::string("quintara ") + QuintaraVersion + "\n"},
        {{"quintara", "-platform", "offscreen", "--no-such-option", "--version"}, 0,
         std::string("quintara ") + QuintaraVersion + "\n"},
        {{"quintara", "--virtual-bench", "--help"}, 0, "usage: quintara [--virtual-bench [FILE]]"},
        {{"quintara", "--port", "--version"}, std::nullopt, ""},
        {{"quintara", "--virtual-bench"}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.back());
        ::testing::internal::CaptureStdout();
        const std::optional<int> code =
            gui::AnswerHelpOrVersion(static_cast<int>(c.argv.size()), const_cast<char**>(c.argv.data()));
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(printed.substr(0, c.printedStart.size()), c.printedStart);
        if (c.printedStart.empty()) {
            EXPECT_EQ(printed, "");
        }
    }
}

TEST(GuiOptions, RefuseWhatCannotBeAPort) {
    struct Case {
        std::vector<const char*> argv;
        const char* says;
    };
    const Case cases[] = {
        {{"quintara", "--port"}, "--port needs a port name"},
        {{"quintara", "--virtual-bench", "--port", "rfc2217://127.0.0.1:7000"}, "the virtual bench has none"},
        {{"quintara", "--port", "rfc2217://127.0.0.1:99999"}, "the port is outside 1-65535"},
    };
    for (const Case& c : cases) {
        startup::Choice choice;
        std::vector<std::wstring> ports;
        ::testing::internal::CaptureStderr();
        const std::optional<int> code =
            gui::ParseOptions(static_cast<int>(c.argv.size()), const_cast<char**>(c.argv.data()), choice, ports);
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, 2) << c.says;
        EXPECT_NE(printed.find(c.says), std::string::npos) << printed;
    }
}

// The About box, opened the two ways Linux offers the system menu's item, and closed by its OK.
TEST_F(GuiTest, TheAboutBoxOpensFromTheMenuItemAndClosesWithOk) {
    Run([&] {
        for (const char* way : {"corner entry", "context menu"}) {
            SCOPED_TRACE(way);
            if (std::string(way) == "corner entry") {
                // Queued: the click's handler runs the About box's own loop.
                Ui([&] {
                    auto* entry = Window()->findChild<QToolButton*>(QStringLiteral("systemMenuEntry"));
                    ASSERT_NE(entry, nullptr);
                    EXPECT_EQ(entry->text(), QStringLiteral("&About Quintara..."));
                    QMetaObject::invokeMethod(entry, [entry] { QTest::mouseClick(entry, Qt::LeftButton); },
                                              Qt::QueuedConnection);
                });
            } else {
                Ui([&] {
                    QDialog* window = Window();
                    QMetaObject::invokeMethod(window, [window] {
                        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(20, 20), window->mapToGlobal(QPoint(20, 20)));
                        QApplication::sendEvent(window, &event);
                    }, Qt::QueuedConnection);
                });
                ASSERT_TRUE(WaitUntil([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr; }, 5s));
                Ui([&] {
                    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                    QStringList texts;
                    for (QAction* action : menu->actions())
                        if (!action->isSeparator()) texts << action->text();
                    EXPECT_EQ(texts, QStringList{QStringLiteral("&About Quintara...")});
                    QTest::keyClick(menu, Qt::Key_Down);
                    QTest::keyClick(menu, Qt::Key_Return);
                });
            }
            ASSERT_TRUE(WaitUntil([] { return qt::ShownDialogs().size() == 2 && qt::ShownDialogs().back()->isVisible(); }, 5s));
            Ui([&] {
                QDialog* about = qt::ShownDialogs().back();
                about->grab().save(QStringLiteral(QUINTARA_GUI_ARTIFACTS "/about.png"));
                EXPECT_EQ(about->windowTitle(), QStringLiteral("About Quintara"));
                EXPECT_TRUE(about->isModal());
                QStringList texts;
                for (QLabel* label : about->findChildren<QLabel*>()) texts << label->text();
                EXPECT_TRUE(texts.contains(QStringLiteral("Quintara, Version 1.0"))) << texts.join('|').toStdString();
                // The icon picture shows the application's icon.
                bool icon = false;
                for (QLabel* label : about->findChildren<QLabel*>()) icon = icon || !label->pixmap().isNull();
                EXPECT_TRUE(icon);
                QPushButton* ok = nullptr;
                for (QPushButton* button : about->findChildren<QPushButton*>())
                    if (button->text() == QStringLiteral("OK")) ok = button;
                ASSERT_NE(ok, nullptr);
                QTest::mouseClick(ok, Qt::LeftButton);
            });
            EXPECT_TRUE(WaitUntil([] { return qt::ShownDialogs().size() == 1; }, 5s));
        }
        Screenshot("after-about");
        m_dialog.PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    });
}

// Escape and the close box are the cancel command: the dialog ends and gives back what it held.
TEST_F(GuiTest, EscapeAndTheCloseBoxEndTheDialog) {
    for (const char* way : {"Escape", "close box"}) {
        SCOPED_TRACE(way);
        std::vector<HGDIOBJ> held;
        const std::intptr_t result = Run([&] {
            Ui([&] {
                for (const void* handle : {static_cast<const void*>(m_dialog.m_hBackBrush),
                                           static_cast<const void*>(m_dialog.m_bmpReady),
                                           static_cast<const void*>(m_dialog.m_bmpRunning),
                                           static_cast<const void*>(m_dialog.m_bmpPassed),
                                           static_cast<const void*>(m_dialog.m_bmpFailed)})
                    held.push_back(static_cast<HGDIOBJ>(const_cast<void*>(handle)));
                if (std::string(way) == "Escape") QTest::keyClick(Window(), Qt::Key_Escape);
                else Window()->close();
            });
        });
        EXPECT_EQ(result, IDCANCEL);
        EXPECT_TRUE(qt::ShownDialogs().empty());
        // The brush and the four bitmaps are released, each once.
        ASSERT_EQ(held.size(), 5u);
        for (HGDIOBJ handle : held) {
            EXPECT_NE(handle, nullptr);
            EXPECT_FALSE(LookupGdiObject(handle, nullptr));
        }
        EXPECT_EQ(InvalidGdiDeleteCount(), 0);
    }
}

// One sequence on the default bench: started, paused, started again and run to its end.
TEST_F(GuiTest, ASequenceIsPausedThenRunAgainToItsEnd) {
    Run([&] {
        const sim::Roles& roles = m_bench->GetRoles();
        ChoosePort(m_dialog.m_cbDevice1, roles.dut);
        ChoosePort(m_dialog.m_cbDevice2, roles.partner);
        CString partner;
        m_dialog.m_cbDevice2.GetLBText(m_dialog.m_cbDevice2.GetCurSel(), partner);
        EXPECT_EQ(partner.Str(), roles.partner);

        ClickRun();
        ASSERT_TRUE(WaitUntil([&] {
            return Widget<QPushButton>(m_dialog.m_btnRun)->text() == QStringLiteral("Pause Test") &&
                   Widget<QLabel>(m_dialog.m_picStatus)->pixmap().size() == QSize(90, 90) &&
                   Widget<QProgressBar>(m_dialog.m_progBaudRate)->value() > 0;
        }, 10s));
        Screenshot("running");
        // "Pause Test": what the pause shows is there once the click is handled (a worker's late
        // text may replace the status line afterwards).
        Ui([&] {
            QTest::mouseClick(Widget<QPushButton>(m_dialog.m_btnRun), Qt::LeftButton);
            EXPECT_EQ(Widget<QLabel>(m_dialog.m_txtStatus)->text(), Q(kPausedText));
            EXPECT_EQ(Widget<QLabel>(m_dialog.m_picStatus)->pixmap().size(), QSize(79, 79));
            EXPECT_EQ(Widget<QPushButton>(m_dialog.m_btnRun)->text(), QStringLiteral("Run Test"));
            Window()->grab().save(QStringLiteral(QUINTARA_GUI_ARTIFACTS "/paused.png"));
        });

        ClickRun();
        ASSERT_TRUE(WaitForStatus(kPassedText, IDB_PASSED, 150s));
        Ui([&] {
            EXPECT_EQ(Widget<QLabel>(m_dialog.m_picStatus)->pixmap().size(), QSize(91, 91));
            EXPECT_EQ(Widget<QPushButton>(m_dialog.m_btnRun)->text(), QStringLiteral("Run Test"));
            EXPECT_FALSE(Widget<QPushButton>(m_dialog.m_btnRun)->icon().isNull());
            for (CProgressCtrl* bar : {&m_dialog.m_progBaudRate, &m_dialog.m_progDataBits, &m_dialog.m_progParity,
                                       &m_dialog.m_progStopBits, &m_dialog.m_progFlowControl})
                EXPECT_EQ(Widget<QProgressBar>(*bar)->value(), 100);
            // The optional stages were not chosen: their bars stay empty.
            EXPECT_EQ(Widget<QProgressBar>(m_dialog.m_progYConnection)->value(), 0);
            EXPECT_EQ(Widget<QProgressBar>(m_dialog.m_progConfigMemory)->value(), 0);
        });
        Screenshot("passed");
        Ui([&] { QTest::keyClick(Window(), Qt::Key_Escape); });
    });
}

TEST_F(GuiTest, AFailingBenchShowsTheFailureTextAndPicture) {
    UseBench("no-wire");
    Run([&] {
        ClickRun();
        ASSERT_TRUE(WaitForStatus(L"DUT Failed Baud Rate Test Procedures", IDB_FAILED, 30s));
        Ui([&] {
            EXPECT_EQ(Widget<QLabel>(m_dialog.m_picStatus)->pixmap().size(), QSize(79, 79));
            EXPECT_EQ(Widget<QPushButton>(m_dialog.m_btnRun)->text(), QStringLiteral("Run Test"));
        });
        Screenshot("failed");
        Ui([&] { QTest::keyClick(Window(), Qt::Key_Escape); });
    });
}

// The port lists' tool tip names the device behind the selected port, from what the program
// installed; nothing without it.
TEST_F(GuiTest, APortListsToolTipDescribesTheSelectedPort) {
    Run([&] {
        auto tip = [&] {
            return Ui([&] {
                QComboBox* combo = Widget<QComboBox>(m_dialog.m_cbDevice1);
                QHelpEvent event(QEvent::ToolTip, QPoint(5, 5), combo->mapToGlobal(QPoint(5, 5)));
                QApplication::sendEvent(combo, &event);
                QToolTip::hideText();
                return combo->toolTip();
            });
        };
        EXPECT_TRUE(tip().isEmpty());
        qt::SetPortDescriber([](const std::wstring& name) { return L"/dev/tty-of-" + name; });
        EXPECT_EQ(tip(), QStringLiteral("/dev/tty-of-COM1"));
        qt::SetPortDescriber(nullptr);
        m_dialog.PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    });
}

}  // namespace

// ---- The loop under the window: posts, cross-thread calls, timers, closing with workers ------

namespace {

using afxtest::Probe;

// Runs `probe` on this (the GUI) thread and `worker` on another once the dialog's loop runs.
std::intptr_t RunProbe(Probe& probe, const std::function<void()>& worker) {
    qt::EnsureApplication();
    std::atomic<bool> running{false};
    std::thread other([&] {
        while (!running.load()) std::this_thread::sleep_for(5ms);
        worker();
    });
    QTimer::singleShot(0, [&] { running = true; });
    const std::intptr_t result = probe.DoModal();
    other.join();
    return result;
}

TEST(QtLoop, ServesPostsInOrderAnswersWorkersRunsTimersAndEndsTheDialog) {
    Probe probe;
    const std::intptr_t result = RunProbe(probe, [&] {
        for (LPARAM i = 1; i <= 50; ++i) ASSERT_TRUE(probe.PostMessage(WM_USER + 1, 0, i));
        EXPECT_EQ(probe.GetWindowText(), L"About Quintara");
        probe.SetTimer(7, 5);
        while (probe.OnUiThread([&] { return probe.timerTicks; }) < 3) std::this_thread::sleep_for(5ms);
        auto* ok = static_cast<CButton*>(probe.GetDlgItem(IDOK));
        ASSERT_NE(ok, nullptr);
        SendMessage(ok->GetSafeHwnd(), BM_CLICK, 0, 0);
    });
    EXPECT_EQ(result, IDOK);
    ASSERT_EQ(probe.received.size(), 50u);
    for (LPARAM i = 0; i < 50; ++i) EXPECT_EQ(probe.received[static_cast<std::size_t>(i)], i + 1);
    EXPECT_EQ(probe.senders.front(), 0u);  // the test's thread is not one of the framework's workers
    EXPECT_EQ(probe.timerTicks, 3);        // killed after its third tick
    // Nothing serves the window any more: calls give the empty value at once, posts are refused.
    EXPECT_FALSE(probe.PostMessage(WM_USER + 1));
    std::thread late([&] { EXPECT_EQ(probe.GetWindowText(), L""); });
    late.join();
    EXPECT_TRUE(qt::ShownDialogs().empty());
}

TEST(QtLoop, ClosingCutsWorkerWaitsShortAndServesThemUntilTheyEnd) {
    Probe probe;
    static std::atomic<int> outcome{-1};
    static std::atomic<bool> answered{false};
    static Probe* target = nullptr;
    target = &probe;
    const std::intptr_t result = RunProbe(probe, [&] {
        CWinThread* worker = AfxBeginThread(
            [](void*) -> UINT {
                outcome = static_cast<int>(Sleep(std::chrono::seconds(30)));
                // The window has closed, yet its calls and posts are served until this ends.
                answered = target->GetWindowText() == L"About Quintara";
                target->PostMessage(WM_USER + 1, 0, 99);
                return 0;
            },
            nullptr);
        ASSERT_NE(worker, nullptr);
        probe.PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(AfxLiveWorkerCount(), 0);
    EXPECT_EQ(outcome.load(), static_cast<int>(WaitOutcome::Cancelled));
    EXPECT_TRUE(answered.load());
    ASSERT_FALSE(probe.received.empty());
    EXPECT_EQ(probe.received.back(), 99);
    EXPECT_GT(probe.senders.back(), 0u);
}

}  // namespace
