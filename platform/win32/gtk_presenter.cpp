// Draws the windows of the window layer on the display with GTK 3, and gives what the
// person does back to the window layer as input. GTK runs on a thread of its own; the
// window layer's notifications only mark windows for a refresh there, so they never wait.
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "win32/presenter.h"
#include "win32/window.h"

namespace {

using win32::ControlView;
using win32::WindowKind;
using win32::WindowView;

// A base unit is 4 dialog units wide and 8 high; Windows measures the average character
// width of the dialog's font on this sample.
constexpr int kDialogUnitsPerBaseX = 4;
constexpr int kDialogUnitsPerBaseY = 8;
// Holds 52 letters. build() divides the measured width by 26, then halves with rounding, which
// gives the average width of a letter to the nearest pixel.
constexpr const char* kBaseSample = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kBaseSampleHalf = 26;
// The closed height of a drop-down list, in dialog units (the template gives the open one).
constexpr int kComboClosedHeight = 13;
// The layout of every drawn window is written here when the variable is set (for tests).
constexpr const char* kLayoutVariable = "WIN32_GTK_LAYOUT_FILE";

// Only what the template asks for: compact controls in the template's font.
constexpr const char* kCompactCss =
    "entry { min-height: 0; padding: 0 2px; }\n"
    "button { min-height: 0; min-width: 0; padding: 0 4px; }\n"
    "checkbutton, radiobutton { min-height: 0; padding: 0; }\n"
    "checkbutton check, radiobutton radio { min-width: 12px; min-height: 12px; margin: 0 4px 0 0; }\n"
    "combobox button { min-height: 0; padding: 0 4px; }\n"
    "progressbar trough, progressbar progress { min-height: 8px; }\n";

// Rounds to the nearest whole number for values that are not negative: mulDiv(50, 7, 4) is (350 +
// 2) / 4 = 88. The product is formed in long long, so it cannot overflow an int.
int mulDiv(int value, int numerator, int denominator) {
    return static_cast<int>((static_cast<long long>(value) * numerator + denominator / 2) / denominator);
}

enum class Widget { none, label, entry, frame, check, radio, push, combo, progress };

// Decides once, when the control is added, which widget stands for it. Button types without a case
// of their own become push buttons; window kinds without one become none, for which addControl
// puts in an empty area.
Widget widgetFor(const ControlView& c) {
    switch (c.kind) {
    case WindowKind::staticText:
        return Widget::label;
    case WindowKind::edit:
        return Widget::entry;
    case WindowKind::comboBox:
        return Widget::combo;
    case WindowKind::progress:
        return Widget::progress;
    case WindowKind::button:
        switch (c.style & BS_TYPEMASK) {
        case BS_GROUPBOX:
            return Widget::frame;
        case BS_CHECKBOX:
        case BS_AUTOCHECKBOX:
        case BS_3STATE:
        case BS_AUTO3STATE:
            return Widget::check;
        case BS_RADIOBUTTON:
        case BS_AUTORADIOBUTTON:
            return Widget::radio;
        default:
            return Widget::push;
        }
    default:
        return Widget::none;
    }
}

// The words for the kind= field of the layout file, so whatever reads that file depends on them.
const char* widgetName(Widget w) {
    switch (w) {
    case Widget::label:
        return "label";
    case Widget::entry:
        return "edit";
    case Widget::frame:
        return "group";
    case Widget::check:
        return "checkbox";
    case Widget::radio:
        return "radio";
    case Widget::push:
        return "button";
    case Widget::combo:
        return "list";
    case Widget::progress:
        return "progress";
    default:
        return "none";
    }
}

// The state kept for one control. Its address is the data of the widget's signal handlers, so it
// must not move or be freed while the widget lives; that is why the map holds it by pointer.
struct Control {
    HWND handle = nullptr;
    int id = 0;
    Widget type = Widget::none;
    // Owned by the layout container it is put into, unlike radioOff, which holds a reference of
    // its own.
    GtkWidget* widget = nullptr;
    GtkWidget* radioOff = nullptr;  // hidden partner that holds the group's state when off
    uint64_t lastTyped = 0;         // ticket of the newest text typed into an edit
    // The list last put into the combo box; updateControl compares against it to rebuild the list
    // when it has changed.
    std::vector<std::string> items;
};

// The GTK side of one window. It exists from the first time the window is seen visible until the
// window layer no longer knows the handle; hiding the window keeps it.
struct Shown {
    HWND handle = nullptr;
    GtkWidget* window = nullptr;
    GtkWidget* fixed = nullptr;   // the client area (a GtkLayout)
    GtkWidget* header = nullptr;  // the title bar of a window with a caption
    // Registered for the whole screen, with rules that match this window's name; forget() has to
    // take it off again.
    GtkCssProvider* font = nullptr;
    bool dialogUnits = false;
    // Pixels of one base unit, measured in build() with the window's font. They stay 1 and unused
    // for windows measured in pixels.
    int baseX = 1, baseY = 1;
    std::map<HWND, std::unique_ptr<Control>> controls;
};

// True while the presenter itself sets widget states, so the signals it causes are not
// taken for the person's input (GTK thread only).
bool updating = false;

// Serves push buttons, check boxes and radio buttons. The click goes out as input, and the state
// that counts comes back with the next view, through updateControl.
void clicked(GtkButton*, gpointer data) {
    if (updating) return;
    win32::postUserInput(static_cast<Control*>(data)->handle, win32::UserInput::click);
}

// Runs for every change of the text. The ticket of the newest post is kept so that updateControl
// can tell whether the window layer still has typing to take in.
void edited(GtkEditable* editable, gpointer data) {
    if (updating) return;
    auto* control = static_cast<Control*>(data);
    control->lastTyped =
        win32::postUserInput(control->handle, win32::UserInput::text, gtk_entry_get_text(GTK_ENTRY(editable)));
}

void chosen(GtkComboBox* combo, gpointer data) {
    if (updating) return;
    // The index is -1 while nothing is chosen, for example after the list was emptied; that is not
    // a choice to pass on.
    const int index = gtk_combo_box_get_active(combo);
    if (index >= 0) win32::postUserInput(static_cast<Control*>(data)->handle, win32::UserInput::choose, {}, index);
}

// Escape presses Cancel, as in a dialog of the platform.
gboolean keyPressed(GtkWidget*, GdkEventKey* event, gpointer data) {
    // FALSE hands every other key on to GTK, so typing, Tab and Enter work as usual.
    if (event->keyval != GDK_KEY_Escape) return FALSE;
    HWND dialog = static_cast<HWND>(data);
    HWND cancel = GetDlgItem(dialog, IDCANCEL);
    // Without a Cancel button, or with a disabled one, Escape counts as closing the window.
    if (cancel != nullptr && IsWindowEnabled(cancel))
        win32::postUserInput(cancel, win32::UserInput::click);
    else
        win32::postUserInput(dialog, win32::UserInput::close);
    return TRUE;
}

gboolean closing(GtkWidget*, GdkEvent*, gpointer data) {
    win32::postUserInput(static_cast<HWND>(data), win32::UserInput::close);
    return TRUE;  // the window goes when the window layer destroys it
}

// One message box on its way between two threads. It lives in the frame of messageBox, which waits
// there until answer is no longer 0, so the GTK thread may use the pointer up to the moment it
// stores the answer.
struct BoxRequest {
    HWND owner = nullptr;
    std::string text;
    std::string caption;
    UINT type = 0;
    // Written by the GTK thread and polled by the waiting one. 0 means still open, so a button id
    // must not be 0.
    std::atomic<int> answer{0};
    class GtkPresenter* presenter = nullptr;
};

// The order matters: the first button is the default, gets the focus and is the fallback of
// closedAnswer. Unknown types get a plain OK, so the list is never empty.
std::vector<std::pair<const char*, int>> buttonsOf(UINT type) {
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
        return {{"OK", IDOK}, {"Cancel", IDCANCEL}};
    case MB_ABORTRETRYIGNORE:
        return {{"Abort", IDABORT}, {"Retry", IDRETRY}, {"Ignore", IDIGNORE}};
    case MB_YESNOCANCEL:
        return {{"Yes", IDYES}, {"No", IDNO}, {"Cancel", IDCANCEL}};
    case MB_YESNO:
        return {{"Yes", IDYES}, {"No", IDNO}};
    case MB_RETRYCANCEL:
        return {{"Retry", IDRETRY}, {"Cancel", IDCANCEL}};
    default:
        return {{"OK", IDOK}};
    }
}

// The icon of a box type (symbolic icons come with every GTK installation).
const char* iconOf(UINT type) {
    // A null result makes showBox leave the picture out.
    switch (type & MB_ICONMASK) {
    case MB_ICONHAND:
        return "dialog-error-symbolic";
    case MB_ICONQUESTION:
        return "dialog-question-symbolic";
    case MB_ICONEXCLAMATION:
        return "dialog-warning-symbolic";
    case MB_ICONASTERISK:
        return "dialog-information-symbolic";
    default:
        return nullptr;
    }
}

// The answer when a box is closed without a button: Cancel where there is one, else the first.
int closedAnswer(UINT type) {
    // MB_YESNOCANCEL closed without a button gives IDCANCEL; MB_YESNO has no Cancel and gives
    // IDYES.
    const auto all = buttonsOf(type);
    for (const auto& b : all)
        if (b.second == IDCANCEL) return IDCANCEL;
    return all.front().second;
}

// Gives GTK the category of the message; the picture is chosen apart from it, by iconOf.
GtkMessageType messageTypeOf(UINT type) {
    switch (type & MB_ICONMASK) {
    case MB_ICONHAND:
        return GTK_MESSAGE_ERROR;
    case MB_ICONQUESTION:
        return GTK_MESSAGE_QUESTION;
    case MB_ICONEXCLAMATION:
        return GTK_MESSAGE_WARNING;
    case MB_ICONASTERISK:
        return GTK_MESSAGE_INFO;
    default:
        return GTK_MESSAGE_OTHER;
    }
}

// A notification carries a handle and no details. The refresh reads the whole view of that window
// later, so several changes in a row melt into one refresh that shows the newest state. mutex_
// guards dirty_ and queued_, which other threads touch; shown_ and the widgets belong to the GTK
// thread and need no lock.
class GtkPresenter : public Win32Presenter {
public:
    // Waits until the new thread knows whether GTK could open a display. False means there is
    // none, and the thread has ended by then.
    bool start() {
        std::promise<bool> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, &ready] {
            // Keeps the accessibility bridge from loading, so it has to be set before GTK starts.
            // FALSE leaves a value that is already in the environment.
            g_setenv("NO_AT_BRIDGE", "1", FALSE);
            // Unlike gtk_init, this returns when no display can be opened instead of ending the
            // program, which leaves the caller free to use another presenter.
            if (!gtk_init_check(nullptr, nullptr)) {
                ready.set_value(false);
                return;
            }
            GtkCssProvider* css = gtk_css_provider_new();
            gtk_css_provider_load_from_data(css, kCompactCss, -1, nullptr);
            gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                                      GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
            ready.set_value(true);
            gtk_main();
        });
        if (!started.get()) {
            // The thread object must be joined before it is destroyed; destroying a joinable
            // std::thread ends the program.
            thread_.join();
            return false;
        }
        thread_.detach();  // lives as long as the process
        // Set before start() returns, thus before the presenter is handed out and any notification
        // can queue a flush that reads it.
        if (const char* path = std::getenv(kLayoutVariable)) layoutFile_ = path;
        return true;
    }

    // Runs on the caller's thread and returns the id of the pressed button. The box itself is
    // built by showBox on the GTK thread, and modalWait returns here once its test finds an
    // answer.
    int messageBox(HWND owner, const char* text, const char* caption, UINT type) override {
        BoxRequest request;
        request.owner = owner;
        // Text and caption become strings here, so neither may be null.
        request.text = text;
        request.caption = caption;
        request.type = type;
        request.presenter = this;
        // g_idle_add may be called from any thread; the function it is given runs in the GTK main
        // loop.
        g_idle_add(&GtkPresenter::showBox, &request);
        win32::modalWait([](void* r) { return static_cast<BoxRequest*>(r)->answer.load() != 0; }, &request);
        return request.answer.load();
    }

    void beep(UINT) override {
        // Sent to the GTK thread because GDK calls belong there, and the caller does not wait for
        // the sound.
        g_idle_add(
            [](gpointer) -> gboolean {
                gdk_display_beep(gdk_display_get_default());
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }

    // All three notifications do the same: refresh() finds out from the view whether the window is
    // new, changed or gone.
    void windowShown(HWND window, const char*) override { mark(window); }
    void windowDestroyed(HWND window) override { mark(window); }
    void windowChanged(HWND window) override { mark(window); }

private:
    void mark(HWND window) {
        std::lock_guard<std::mutex> lock(mutex_);
        dirty_.insert(window);
        // One flush is enough for any number of marks, since it takes the whole set.
        if (queued_) return;
        queued_ = true;
        g_idle_add(&GtkPresenter::flushThunk, this);
    }

    static gboolean flushThunk(gpointer self) {
        static_cast<GtkPresenter*>(self)->flush();
        return G_SOURCE_REMOVE;
    }

    void flush() {
        std::set<HWND> dirty;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The set and the flag change under one lock. A mark before this point is in the
            // swapped set; a later one finds queued_ false and queues another flush, so none is
            // lost.
            dirty.swap(dirty_);
            queued_ = false;
        }
        // Done without the lock, so that a thread in mark() does not wait for the drawing work.
        for (HWND window : dirty) refresh(window);
        if (!layoutFile_.empty() && !layoutQueued_) {
            layoutQueued_ = true;
            // At low priority GTK first finishes its pending resizing and drawing, so the file
            // gets the final positions. The flag keeps it to one pending write.
            g_idle_add_full(G_PRIORITY_LOW, &GtkPresenter::layoutThunk, this, nullptr);
        }
    }

    // Brings one window in line with the window layer: forgets it when it is gone, builds it when
    // it is first visible, and updates it otherwise.
    void refresh(HWND handle) {
        WindowView view;
        auto it = shown_.find(handle);
        if (!win32::viewWindow(handle, &view)) {
            if (it != shown_.end()) forget(it);
            return;
        }
        if (it == shown_.end()) {
            // A window that has not been visible yet gets no widgets; a later notification, once
            // it is visible, brings it back here.
            if (!view.visible) return;
            it = shown_.emplace(handle, build(view)).first;
        }
        // A window just built passes through here too: build() makes the frame, and update() adds
        // the controls and shows it.
        update(*it->second, view);
    }

    void forget(std::map<HWND, std::unique_ptr<Shown>>::iterator it) {
        Shown& shown = *it->second;
        for (auto& [handle, control] : shown.controls)
            if (control->radioOff) g_object_unref(control->radioOff);
        // The provider is attached to the screen, not the window, so destroying the window would
        // leave its rules behind.
        if (shown.font)
            gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(shown.font));
        // The widgets go before the entry is erased, because their signal handlers hold pointers
        // to its Control objects.
        gtk_widget_destroy(shown.window);
        if (shown.font) g_object_unref(shown.font);
        shown_.erase(it);
    }

    // Makes the window, its title bar, font and empty client area, and places it, but leaves it
    // hidden. The font must be set before the base units are measured, and those before the first
    // px() or py().
    std::unique_ptr<Shown> build(const WindowView& view) {
        auto shown = std::make_unique<Shown>();
        shown->handle = view.handle;
        shown->dialogUnits = view.dialogUnits;
        shown->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        char name[32];
        // The name ties the style rules to this window: handle 0x1f40 becomes "w1f40", and the
        // rules below select "#w1f40" and all inside it.
        std::snprintf(name, sizeof name, "w%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(view.handle)));
        gtk_widget_set_name(shown->window, name);
        if (!view.fontName.empty() && view.pointSize > 0) {
            // The template's font for the window and all it holds; fontconfig stands in
            // the nearest face it has when the named one is missing.
            std::string css = std::string("#") + name + ", #" + name + " * { font-family: \"" + view.fontName +
                              "\", sans-serif; font-size: " + std::to_string(view.pointSize) + "pt; }";
            shown->font = gtk_css_provider_new();
            gtk_css_provider_load_from_data(shown->font, css.c_str(), -1, nullptr);
            // One step above the shared compact style, so the window's own font wins wherever the
            // two disagree.
            gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(shown->font),
                                                      GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
        }
        if (view.dialogUnits) {
            // The layout takes its font from the window's style, so the sample is measured in the
            // font the controls will have.
            PangoLayout* layout = gtk_widget_create_pango_layout(shown->window, kBaseSample);
            int width = 0, height = 0;
            pango_layout_get_pixel_size(layout, &width, &height);
            g_object_unref(layout);
            // A sample 364 pixels wide gives 364 / 26 = 14, then (14 + 1) / 2 = 7; one of 390
            // gives 15, then 8. At least 1 keeps sizes from collapsing to nothing.
            shown->baseX = std::max(1, (width / kBaseSampleHalf + 1) / 2);
            shown->baseY = std::max(1, height);
        }
        gtk_window_set_title(GTK_WINDOW(shown->window), view.caption.c_str());
        // The caption in a title bar that GTK draws itself, so that it shows with or without
        // a window manager; overlapped windows always have one.
        if ((view.style & WS_CAPTION) == WS_CAPTION || (view.style & WS_POPUP) == 0) {
            shown->header = gtk_header_bar_new();
            gtk_header_bar_set_title(GTK_HEADER_BAR(shown->header), view.caption.c_str());
            gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(shown->header), (view.style & WS_SYSMENU) != 0);
            // GTK wants a custom title bar set before the window is realized, so it cannot be
            // added later in update().
            gtk_window_set_titlebar(GTK_WINDOW(shown->window), shown->header);
            // The window is later shown by its own visibility alone, which does not reach its
            // children, so the header and the client area are shown one by one.
            gtk_widget_show(shown->header);
        }
        // A window that cannot be resized takes the size its content asks for, which here is the
        // client size from the template.
        gtk_window_set_resizable(GTK_WINDOW(shown->window), view.kind != WindowKind::dialog);
        if (view.kind == WindowKind::dialog)
            gtk_window_set_type_hint(GTK_WINDOW(shown->window), GDK_WINDOW_TYPE_HINT_DIALOG);
        g_signal_connect(shown->window, "delete-event", G_CALLBACK(closing), view.handle);
        if (view.kind == WindowKind::dialog)
            g_signal_connect(shown->window, "key-press-event", G_CALLBACK(keyPressed), view.handle);
        // A layout, unlike a fixed container, asks for its own size only, so controls that
        // would like more room never stretch the window beyond the template's size.
        shown->fixed = gtk_layout_new(nullptr, nullptr);
        gtk_container_add(GTK_CONTAINER(shown->window), shown->fixed);
        setClientSize(*shown, px(*shown, view.cx), py(*shown, view.cy));

        int x = px(*shown, view.x), y = py(*shown, view.y);
        // The owner is found if it has been built already; otherwise the position is taken as it
        // stands and no tie to an owner is made.
        auto owner = shown_.find(view.owner);
        if (owner != shown_.end()) {
            gtk_window_set_transient_for(GTK_WINDOW(shown->window), GTK_WINDOW(owner->second->window));
            if (!(view.style & DS_ABSALIGN)) {
                // Relative to the owner's client area.
                int ox = 0, oy = 0, cx = 0, cy = 0;
                gtk_window_get_position(GTK_WINDOW(owner->second->window), &ox, &oy);
                // Gives the offset of the client area below the title bar. With the owner at 100,
                // 80 and its client area at 0, 47, a dialog at 20, 10 goes to 120, 137. If the
                // owner is not realized yet, nothing is stored and the offset stays 0.
                gtk_widget_translate_coordinates(owner->second->fixed, owner->second->window, 0, 0, &cx, &cy);
                x += ox + cx;
                y += oy + cy;
            }
        }
        gtk_window_move(GTK_WINDOW(shown->window), x, y);
        gtk_widget_show(shown->fixed);
        return shown;
    }

    // The size request makes the window large enough; the layout size sets the extent of the area
    // the controls lie in.
    static void setClientSize(Shown& shown, int width, int height) {
        gtk_widget_set_size_request(shown.fixed, width, height);
        // A negative number would turn into a huge one as guint.
        gtk_layout_set_size(GTK_LAYOUT(shown.fixed), static_cast<guint>(std::max(width, 0)),
                            static_cast<guint>(std::max(height, 0)));
    }

    // Converts to pixels; windows not measured in dialog units pass through unchanged. With baseX
    // 7, 50 units are 88 pixels; in py() with baseY 16, 14 units are 28.
    int px(const Shown& shown, int units) const {
        return shown.dialogUnits ? mulDiv(units, shown.baseX, kDialogUnitsPerBaseX) : units;
    }
    int py(const Shown& shown, int units) const {
        return shown.dialogUnits ? mulDiv(units, shown.baseY, kDialogUnitsPerBaseY) : units;
    }

    // Makes the widget for a control seen for the first time and connects its signals. It sets
    // what stays fixed, such as place, size and alignment; update() calls updateControl right
    // afterwards for the state. It runs while updating is true, so nothing done here is posted as
    // input.
    Control& addControl(Shown& shown, const ControlView& c) {
        auto control = std::make_unique<Control>();
        control->handle = c.handle;
        control->id = c.id;
        control->type = widgetFor(c);
        GtkWidget* w = nullptr;
        switch (control->type) {
        case Widget::label: {
            w = gtk_label_new(c.text.c_str());
            // The two low bits of the style hold the alignment, for labels as for edits below.
            const DWORD align = c.style & 0x3;
            gtk_label_set_xalign(GTK_LABEL(w), align == SS_RIGHT ? 1.0f : align == SS_CENTER ? 0.5f : 0.0f);
            gtk_label_set_yalign(GTK_LABEL(w), 0.0f);
            gtk_label_set_line_wrap(GTK_LABEL(w), TRUE);
            // Wraps at the template's width instead of asking for the whole text's.
            gtk_label_set_max_width_chars(GTK_LABEL(w), 1);
            break;
        }
        case Widget::entry: {
            w = gtk_entry_new();
            // Lowers the width the entry would like to have, so that the size request from the
            // template decides.
            gtk_entry_set_width_chars(GTK_ENTRY(w), 1);
            const DWORD align = c.style & 0x3;
            gtk_entry_set_alignment(GTK_ENTRY(w), align == ES_RIGHT ? 1.0f : align == ES_CENTER ? 0.5f : 0.0f);
            gtk_entry_set_has_frame(GTK_ENTRY(w), (c.style & WS_BORDER) != 0);
            gtk_entry_set_activates_default(GTK_ENTRY(w), TRUE);  // Enter presses the default button
            g_signal_connect(w, "changed", G_CALLBACK(edited), control.get());
            break;
        }
        case Widget::frame:
            // A null label gives an unbroken frame line, without a gap for an empty caption.
            w = gtk_frame_new(c.text.empty() ? nullptr : c.text.c_str());
            break;
        case Widget::check:
            w = gtk_check_button_new_with_label(c.text.c_str());
            g_signal_connect(w, "clicked", G_CALLBACK(clicked), control.get());
            break;
        case Widget::radio:
            // GTK keeps one button of a radio group active and will not let it be switched off
            // directly. Each radio button therefore gets a group of its own with this hidden
            // partner; which of the dialog's radio buttons is on is decided by the window layer.
            control->radioOff = gtk_radio_button_new(nullptr);
            // The partner is put into no container, so this reference keeps it alive; update() and
            // forget() give it back.
            g_object_ref_sink(control->radioOff);
            w = gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(control->radioOff), c.text.c_str());
            g_signal_connect(w, "clicked", G_CALLBACK(clicked), control.get());
            break;
        case Widget::push:
            w = gtk_button_new_with_label(c.text.c_str());
            if ((c.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
                // GTK accepts a widget as the default of a window if it can be one, so this comes
                // first. Enter in an entry then presses it.
                gtk_widget_set_can_default(w, TRUE);
                gtk_window_set_default(GTK_WINDOW(shown.window), w);
            }
            g_signal_connect(w, "clicked", G_CALLBACK(clicked), control.get());
            break;
        case Widget::combo:
            w = gtk_combo_box_text_new();
            g_signal_connect(w, "changed", G_CALLBACK(chosen), control.get());
            break;
        case Widget::progress:
            w = gtk_progress_bar_new();
            break;
        case Widget::none:
            // An empty area keeps the place and the map entry, so update() does not try to add the
            // control again each time.
            w = gtk_drawing_area_new();
            break;
        }
        control->widget = w;
        // An open height of 60 becomes 13, while a height of 10 stays 10.
        const int height = control->type == Widget::combo ? std::min(c.cy, kComboClosedHeight) : c.cy;
        gtk_widget_set_size_request(w, px(shown, c.cx), py(shown, height));
        // The place is set once here; updateControl changes content and state but does not move
        // the widget.
        gtk_layout_put(GTK_LAYOUT(shown.fixed), w, px(shown, c.x), py(shown, c.y));
        // The reference is taken before the move, which leaves the local pointer empty. The object
        // itself stays where it is, so the pointers given to the signal handlers remain good.
        Control& added = *control;
        shown.controls[c.handle] = std::move(control);
        return added;
    }

    // Makes the widgets match the view: adds controls that are new, updates those that exist and
    // removes those the view no longer lists.
    void update(Shown& shown, const WindowView& view) {
        // Setting texts and states below makes GTK send the same signals as the person's own
        // actions; with the flag set, the handlers drop them.
        updating = true;
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(shown.window)), view.caption.c_str()) != 0) {
            gtk_window_set_title(GTK_WINDOW(shown.window), view.caption.c_str());
            if (shown.header) gtk_header_bar_set_title(GTK_HEADER_BAR(shown.header), view.caption.c_str());
        }
        // Windows measured in pixels follow their current size; dialogs keep the size they got
        // from the template in build().
        if (!shown.dialogUnits) setClientSize(shown, view.cx, view.cy);
        // Disables the controls together through their container. The title bar lies outside it
        // and is not affected.
        gtk_widget_set_sensitive(shown.fixed, view.enabled);
        std::set<HWND> present;
        for (const ControlView& c : view.controls) {
            present.insert(c.handle);
            auto found = shown.controls.find(c.handle);
            Control& control = found != shown.controls.end() ? *found->second : addControl(shown, c);
            updateControl(control, c);
        }
        for (auto it = shown.controls.begin(); it != shown.controls.end();) {
            if (present.count(it->first) == 0) {
                // The widget first, then its Control, since the widget's handlers still point to
                // it.
                gtk_widget_destroy(it->second->widget);
                if (it->second->radioOff) g_object_unref(it->second->radioOff);
                it = shown.controls.erase(it);
            } else {
                ++it;
            }
        }
        // Comes last, so that a new window appears with its controls in place.
        gtk_widget_set_visible(shown.window, view.visible);
        updating = false;
    }

    // Changing the state makes GTK emit "clicked", as a press would, so callers need updating set
    // to keep it from being posted as input.
    static void setActive(GtkWidget* w, bool active) {
        if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)) != active)
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), active);
    }

    // Writes to a widget mostly where it differs from the view. Setting the same text again would,
    // in an entry, throw away the cursor position, and a refresh may come at any moment while the
    // person is typing.
    static void updateControl(Control& control, const ControlView& c) {
        GtkWidget* w = control.widget;
        gtk_widget_set_visible(w, c.visible);
        gtk_widget_set_sensitive(w, c.enabled);
        switch (control.type) {
        case Widget::label:
            if (g_strcmp0(gtk_label_get_text(GTK_LABEL(w)), c.text.c_str()) != 0)
                gtk_label_set_text(GTK_LABEL(w), c.text.c_str());
            break;
        // If the person has typed "ab" while the window layer has taken in just "a", writing the
        // view back would delete the "b". A ticket of 0 means nothing was typed, so the view's
        // text can go in.
        case Widget::entry:
            // The person's typing wins until the window layer has taken all of it.
            if ((control.lastTyped == 0 || win32::userInputDone(control.lastTyped)) &&
                g_strcmp0(gtk_entry_get_text(GTK_ENTRY(w)), c.text.c_str()) != 0)
                gtk_entry_set_text(GTK_ENTRY(w), c.text.c_str());
            // A limit of 0 leaves the length of the entry as it is.
            if (c.textLimit > 0) gtk_entry_set_max_length(GTK_ENTRY(w), c.textLimit);
            break;
        case Widget::frame:
            gtk_frame_set_label(GTK_FRAME(w), c.text.empty() ? nullptr : c.text.c_str());
            break;
        case Widget::check:
        case Widget::push:
            if (g_strcmp0(gtk_button_get_label(GTK_BUTTON(w)), c.text.c_str()) != 0)
                gtk_button_set_label(GTK_BUTTON(w), c.text.c_str());
            if (control.type == Widget::check) setActive(w, c.check == BST_CHECKED);
            break;
        case Widget::radio:
            if (g_strcmp0(gtk_button_get_label(GTK_BUTTON(w)), c.text.c_str()) != 0)
                gtk_button_set_label(GTK_BUTTON(w), c.text.c_str());
            // Switching the partner on is how this button is switched off.
            setActive(c.check == BST_CHECKED ? w : control.radioOff, true);
            break;
        case Widget::combo:
            // Rebuilding on every refresh would drop the active item and disturb a list the person
            // has open.
            if (control.items != c.items) {
                gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(w));
                for (const std::string& item : c.items)
                    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(w), item.c_str());
                control.items = c.items;
            }
            // Has to follow the rebuilding, which leaves nothing chosen. A selection of -1 clears
            // the choice.
            if (gtk_combo_box_get_active(GTK_COMBO_BOX(w)) != c.selection)
                gtk_combo_box_set_active(GTK_COMBO_BOX(w), c.selection);
            break;
        case Widget::progress: {
            // A range of 100 to 300 with position 150 gives 50 / 200 = 0.25. An empty or reversed
            // range shows 0, and positions outside the range stop at the ends.
            const int span = c.rangeMax - c.rangeMin;
            const double fraction = span > 0 ? static_cast<double>(c.position - c.rangeMin) / span : 0.0;
            gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w), std::clamp(fraction, 0.0, 1.0));
            break;
        }
        case Widget::none:
            break;
        }
    }

    static void answer(GtkWidget* box, BoxRequest* request, int id) {
        if (request->answer.load() != 0) return;
        gtk_widget_destroy(box);
        // Must be the last use of the request: as soon as the answer is set, messageBox may return
        // and its frame with the request is gone.
        request->answer.store(id);
    }

    // A modal message dialog with the caption in a title bar that GTK draws itself (so it
    // shows with or without a window manager), the type's icon beside the text, and the
    // type's buttons; Enter presses the first.
    static gboolean showBox(gpointer data) {
        auto* request = static_cast<BoxRequest*>(data);
        // Read here without a lock, because this runs on the GTK thread like everything else that
        // touches shown_.
        auto& shown = request->presenter->shown_;
        auto owner = shown.find(request->owner);
        // The owner may be a control inside a window; shown_ holds the windows themselves, so its
        // parent is tried next. With neither found, the box stands without a parent.
        if (owner == shown.end()) owner = shown.find(GetParent(request->owner));
        GtkWindow* parent = owner != shown.end() ? GTK_WINDOW(owner->second->window) : nullptr;
        // The text goes through "%s" because this argument is a format; a percent sign in the
        // message would otherwise be read as one.
        GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, messageTypeOf(request->type),
                                                GTK_BUTTONS_NONE, "%s", request->text.c_str());
        gtk_window_set_title(GTK_WINDOW(box), request->caption.c_str());
        GtkWidget* header = gtk_header_bar_new();
        gtk_header_bar_set_title(GTK_HEADER_BAR(header), request->caption.c_str());
        gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
        gtk_window_set_titlebar(GTK_WINDOW(box), header);
        if (const char* icon = iconOf(request->type)) {
            // Beside the text, where the message dialog keeps its message area.
            GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box));
            GtkWidget* row = gtk_widget_get_parent(area);
            // The layout inside a message dialog is GTK's own affair. If the parent is not a box,
            // the message appears without a picture.
            if (GTK_IS_BOX(row)) {
                GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_DIALOG);
                gtk_widget_set_valign(image, GTK_ALIGN_START);
                gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
                // pack_start puts the image behind the children already there; position 0 moves it
                // in front of the text.
                gtk_box_reorder_child(GTK_BOX(row), image, 0);
            }
        }
        const auto buttons = buttonsOf(request->type);
        // The button ids serve as GTK response codes, so the response of a button is already the
        // answer.
        for (const auto& [label, id] : buttons) gtk_dialog_add_button(GTK_DIALOG(box), label, id);
        gtk_dialog_set_default_response(GTK_DIALOG(box), buttons.front().second);
        g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer r) {
                             auto* req = static_cast<BoxRequest*>(r);
                             // GTK's own responses are negative, such as the one for closing the
                             // window, so whatever is not above 0 becomes the answer for a closed
                             // box.
                             answer(GTK_WIDGET(dialog), req, response > 0 ? response : closedAnswer(req->type));
                         }),
                         request);
        // The box is shown without gtk_dialog_run, so this function returns at once and the main
        // loop goes on serving the other windows; the response handler finishes the request.
        gtk_widget_show_all(box);
        if (GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), buttons.front().second))
            gtk_widget_grab_focus(first);
        return G_SOURCE_REMOVE;
    }

    static gboolean layoutThunk(gpointer self) {
        auto* presenter = static_cast<GtkPresenter*>(self);
        // Cleared before writing, so that the next flush can queue a new write. Both run on the
        // GTK thread, so no lock is needed.
        presenter->layoutQueued_ = false;
        presenter->writeLayout();
        return G_SOURCE_REMOVE;
    }

    // One line per window and per control: where GTK put it and what it shows.
    void writeLayout() {
        std::string text;
        char line[512];
        for (const auto& [handle, shown] : shown_) {
            int x = 0, y = 0;
            gtk_window_get_position(GTK_WINDOW(shown->window), &x, &y);
            GtkAllocation a;
            gtk_widget_get_allocation(shown->fixed, &a);
            // Controls are given in the client area, which lies at client x, y in the window.
            int clientX = 0, clientY = 0;
            gtk_widget_translate_coordinates(shown->fixed, shown->window, 0, 0, &clientX, &clientY);
            std::snprintf(
                line, sizeof line,
                "window handle=%lx x=%d y=%d clientx=%d clienty=%d w=%d h=%d base=%dx%d visible=%d title=%s\n",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle)), x, y, clientX, clientY, a.width,
                a.height, shown->baseX, shown->baseY, gtk_widget_get_visible(shown->window) ? 1 : 0,
                gtk_window_get_title(GTK_WINDOW(shown->window)));
            text += line;
            for (const auto& [controlHandle, control] : shown->controls) {
                GtkWidget* w = control->widget;
                int cx = 0, cy = 0;
                // Translated into the client area, so the numbers can be compared with the
                // template's positions after px() and py().
                gtk_widget_translate_coordinates(w, shown->fixed, 0, 0, &cx, &cy);
                gtk_widget_get_allocation(w, &a);
                std::string label;
                bool active = false;
                switch (control->type) {
                case Widget::label:
                    label = gtk_label_get_text(GTK_LABEL(w));
                    break;
                case Widget::entry:
                    label = gtk_entry_get_text(GTK_ENTRY(w));
                    break;
                case Widget::frame:
                    label = gtk_frame_get_label(GTK_FRAME(w)) ? gtk_frame_get_label(GTK_FRAME(w)) : "";
                    break;
                case Widget::check:
                case Widget::radio:
                case Widget::push:
                    label = gtk_button_get_label(GTK_BUTTON(w)) ? gtk_button_get_label(GTK_BUTTON(w)) : "";
                    // A push button has no lasting state and is written with active=0.
                    if (control->type != Widget::push) active = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w));
                    break;
                case Widget::combo: {
                    // The text is a fresh copy, or null when nothing is chosen; g_free takes both.
                    gchar* t = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(w));
                    label = t ? t : "";
                    g_free(t);
                    break;
                }
                case Widget::progress:
                    // Borrows the line buffer for the number. The label copies it before the
                    // buffer is filled again below.
                    std::snprintf(line, sizeof line, "%.3f", gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(w)));
                    label = line;
                    break;
                case Widget::none:
                    break;
                }
                std::snprintf(line, sizeof line,
                              "control window=%lx id=%d kind=%s x=%d y=%d w=%d h=%d sensitive=%d active=%d label=%s\n",
                              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle)), control->id,
                              widgetName(control->type), cx, cy, a.width, a.height, gtk_widget_is_sensitive(w) ? 1 : 0,
                              active ? 1 : 0, label.c_str());
                text += line;
            }
        }
        // Written beside the target and then renamed over it, so a reader finds either the
        // previous layout or the complete new one. If the file cannot be opened, this write is
        // dropped.
        const std::string temporary = layoutFile_ + ".tmp";
        if (FILE* f = std::fopen(temporary.c_str(), "w")) {
            std::fputs(text.c_str(), f);
            std::fclose(f);
            std::rename(temporary.c_str(), layoutFile_.c_str());
        }
    }

    std::mutex mutex_;
    // Windows waiting for a refresh. As a set it holds a window once, however often it was marked.
    std::set<HWND> dirty_;
    bool queued_ = false;
    bool layoutQueued_ = false;  // GTK thread
    // Empty when the variable is not set, and then no layout is written.
    std::string layoutFile_;
    std::map<HWND, std::unique_ptr<Shown>> shown_;  // GTK thread
    std::thread thread_;
};

}  // namespace

// C linkage and default visibility give the function a plain exported name by which it can be
// looked up in a library. Null means that no window can be shown here; exceptions are turned into
// null as well, so none crosses the C interface.
extern "C" __attribute__((visibility("default"))) Win32Presenter* win32CreateDisplayPresenter() {
    try {
        auto presenter = std::make_unique<GtkPresenter>();
        // On failure the unique_ptr frees the presenter, which is possible because start() has
        // joined its thread by then.
        if (!presenter->start()) return nullptr;
        return presenter.release();  // lives as long as the process
    } catch (...) {
        return nullptr;
    }
}
