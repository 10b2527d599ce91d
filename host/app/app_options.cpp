/*
 * Turns the command line into an AppOptions, or into one error message. parseAppOptions walks the
 * arguments once from left to right, and two local helpers settle whether an option has a value
 * and where it comes from. Numbers other than the seconds of --exit-after go through
 * parseUnsigned, and each option then applies its own range. The first wrong argument ends the
 * parse with nothing returned; a repeated option simply overwrites the earlier value.
 */
#include "app_options.h"

#include <charconv>
#include <cmath>

namespace vistrel {

// The defaults and ranges quoted here are plain text, not built from the constants, so a changed
// default must be changed here too.
const char* const kAppUsage =
    "usage: vistrel-host [options]\n"
    "  --channels FILE       channel file (default: Channels/channels.ini beside the program)\n"
    "  --plugins DIR         plug-in folder (default: Plugins/ beside the program)\n"
    "  --channel ID          start channel (default: the channel file's StartChannel)\n"
    "  --fast                deliver packs as fast as the plug-ins take them\n"
    "  --exit-after SECONDS  quit after this time\n"
    "  --core-version N      core version; 0-255 give the major version (default 0x05010000)\n"
    "  --no-signal           start without signal\n"
    "  --tuning-pause MS     pause of a channel switch (default 300)\n"
    "  --console             show windows at the console even when DISPLAY is set\n"
    "commands on standard input: settings, channel ID, channels, nosignal on|off, quit, help\n"
    "\n"
    "settings opens the plug-ins' settings dialogs. With DISPLAY set (and GTK 3 installed) they\n"
    "are drawn as windows beside the receiver's main window; otherwise, or with --console, a\n"
    "dialog is printed at the console as a form and worked with these commands until it closes:\n"
    "  show                print the form again\n"
    "  set ID TEXT         type TEXT into edit ID (set 11 5002)\n"
    "  click ID            press button ID (click 1 is OK, click 2 Cancel)\n"
    "  check ID, uncheck ID  tick or untick check box or radio button ID (check 61)\n"
    "  select ID N         choose entry N of list ID (select 70 0)\n"
    "  close               close the dialog\n"
    "Message boxes are printed; answer them with a line (Enter takes the first button).\n";

// The whole text must be the number: "0x1F" gives 31, while "12ms", "-1", " 5" and the empty text
// give nothing. A bare "0x" is too short for the hexadecimal branch and fails as decimal, because
// the x is left over.
std::optional<uint32_t> parseUnsigned(const std::string& text) {
    int base = 10;
    std::size_t skip = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        skip = 2;
    }
    uint32_t value = 0;
    const char* first = text.data() + skip;
    const char* last = text.data() + text.size();
    // A value above 32 bits, such as 4294967296, sets ec and is refused, not wrapped.
    auto [end, ec] = std::from_chars(first, last, value, base);
    if (first == last || ec != std::errc() || end != last) return std::nullopt;
    return value;
}

std::optional<AppOptions> parseAppOptions(const std::vector<std::string>& args, std::string& error) {
    AppOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        // Only the first '=' splits, so "--channels=a=b.ini" names the file "a=b.ini". An argument
        // without the leading "--" is left whole.
        if (std::size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        // Prefers the text after '='; otherwise it takes the next argument and moves i past it, so
        // it must be called once per option. The next argument is taken whatever it looks like:
        // "--channels --fast" names a file "--fast".
        auto value = [&]() -> std::optional<std::string> {
            if (inlineValue) return inlineValue;
            if (i + 1 < args.size()) return args[++i];
            error = name + " needs a value";
            return std::nullopt;
        };
        // True when the option stands alone; for "--fast=1" it fills in error and the caller gives
        // up.
        auto flag = [&]() {
            if (inlineValue) error = name + " takes no value";
            return !inlineValue;
        };
        if (name == "--help" || name == "-h") {
            // Parsing goes on after this, so a wrong argument later on still yields an error
            // instead of the help.
            options.help = true;
        } else if (name == "--fast") {
            if (!flag()) return std::nullopt;
            options.host.fast = true;
        } else if (name == "--console") {
            if (!flag()) return std::nullopt;
            options.console = true;
        } else if (name == "--no-signal") {
            if (!flag()) return std::nullopt;
            options.host.noSignal = true;
        } else if (name == "--channels" || name == "--plugins") {
            auto v = value();
            if (!v) return std::nullopt;
            // "--channels=" gives an empty value. Empty already stands for the default place in
            // AppOptions, so it is refused here.
            if (v->empty()) {
                error = name + " needs a non-empty value";
                return std::nullopt;
            }
            (name == "--channels" ? options.host.channelFile : options.pluginFolder) = *v;
        } else if (name == "--channel") {
            auto v = value();
            if (!v) return std::nullopt;
            auto id = parseUnsigned(*v);
            if (!id || *id == 0) {
                error = "--channel needs a channel id, not '" + *v + "'";
                return std::nullopt;
            }
            options.host.startChannel = *id;
        } else if (name == "--core-version") {
            auto v = value();
            if (!v) return std::nullopt;
            auto n = parseUnsigned(*v);
            if (!n) {
                error = "--core-version needs a number, not '" + *v + "'";
                return std::nullopt;
            }
            // Up to 255 the number becomes the top byte: 4 gives 0x04000000. From 256 on it is
            // taken as the complete version, so 0x05010000 stays as it is.
            options.host.coreVersion = *n <= kMaxMajorOnlyVersion ? (*n << 24) : *n;
        } else if (name == "--tuning-pause") {
            auto v = value();
            if (!v) return std::nullopt;
            auto ms = parseUnsigned(*v);
            if (!ms || *ms > kMaxTuningPauseMs) {
                error = "--tuning-pause needs 0 to " + std::to_string(kMaxTuningPauseMs) + " ms";
                return std::nullopt;
            }
            options.host.tuningPause = std::chrono::milliseconds(*ms);
        } else if (name == "--exit-after") {
            auto v = value();
            if (!v) return std::nullopt;
            double seconds = 0;
            auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), seconds);
            // from_chars also reads "inf" and "nan", hence the isfinite test. Zero and fractions
            // such as 1.5 pass, and text left after the number, as in "5s", does not.
            if (v->empty() || ec != std::errc() || end != v->data() + v->size() || !std::isfinite(seconds) ||
                seconds < 0 || seconds > kMaxExitAfterSeconds) {
                error = "--exit-after needs a number of seconds, not '" + *v + "'";
                return std::nullopt;
            }
            options.exitAfterSeconds = seconds;
        } else {
            // Names args[i] rather than name, so the message shows the argument as typed, with its
            // "=value".
            error = "unknown option '" + args[i] + "'";
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace vistrel
