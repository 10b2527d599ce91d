// Calls the Win32 and Windows Sockets functions the product uses, with the edge cases it
// relies on, and prints one line per case ("case-name: result"). Built natively against
// the stand-in and for Windows against the SDK; the two outputs are compared line by line.
// Everything printed must be the same on any machine: no paths, ports, times or handles.
//
// Usage: differential [WORK_FOLDER]   (default: the program's folder)
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "win32/windows.h"
#include "win32/winsock.h"

namespace {

// Flushes after each case, so that the lines printed so far are kept if a later case crashes or
// hangs, and the last one tells how far the run came.
void line(const char* name, const char* format, ...) {
    std::printf("%s: ", name);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

// Bytes as text with CR, LF and NUL visible, so that one case stays on one line.
std::string visible(const char* data, size_t size) {
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        // Where char is signed, a byte such as 0xAA would be negative and print as ffffffaa; as an
        // unsigned char it prints as \xaa.
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == 0)
            out += "\\0";
        else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

std::string work;  // folder of the files, ending in a separator

std::string pathOf(const char* name) { return work + name; }

// Opened in binary mode, since text mode on Windows would turn each LF into CR LF and spoil the
// cases about line ends. The content ends at its first zero byte.
void writeFile(const char* name, const char* content) {
    FILE* f = std::fopen(pathOf(name).c_str(), "wb");
    if (!f) return;
    std::fwrite(content, 1, std::strlen(content), f);
    std::fclose(f);
}

// A missing file gives a text of its own, so that it differs in the output from an empty one.
// Binary mode keeps the line ends as they are on disk.
std::string readFile(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "(no file)";
    std::string content;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) content.append(chunk, n);
    std::fclose(f);
    return visible(content.data(), content.size());
}

// ---------------------------------------------------------------------------------------
// Private profile files.

// Result of one string read: the count returned, the buffer to two bytes past that count
// (at most nSize; 0xAA where the call wrote nothing shows as \xaa), and the last error
// (set to 1234 before).
void profileRead(const char* name, const char* section, const char* key, const char* fallback, DWORD size,
                 const char* file) {
    char buffer[64];
    std::memset(buffer, 0xAA, sizeof buffer);
    // A value no call here is expected to set: 1234 in the output means the call left the last
    // error alone, and 0 means it cleared it.
    SetLastError(1234);
    DWORD n = GetPrivateProfileStringA(section, key, fallback, buffer, size, pathOf(file).c_str());
    DWORD error = GetLastError();
    // Shows the n characters, the terminator and two bytes more, but not past the size given to
    // the call or the end of the buffer. With 5 returned and a size of 32 that is 8 bytes; with 3
    // returned and a size of 4 it is 4.
    line(name, "returned %lu, buffer \"%s\", error %lu", static_cast<unsigned long>(n),
         visible(buffer, std::min<size_t>({size, sizeof buffer, n + 3})).c_str(), static_cast<unsigned long>(error));
}

// Puts the value into a file with one key and reads it back as a number. The result is printed
// unsigned, so a negative one shows as its 32-bit pattern: -3 would be 4294967293.
void profileInt(const char* name, const char* value, int fallback) {
    std::string content = std::string("[s]\r\nk=") + value + "\r\n";
    writeFile("int.ini", content.c_str());
    line(name, "%u", GetPrivateProfileIntA("s", "k", fallback, pathOf("int.ini").c_str()));
}

// Result of one write and the whole file after it.
void profileWrite(const char* name, const char* before, const char* section, const char* key, const char* value) {
    // A null text means that there is no file beforehand, so the write has to create it.
    if (before != nullptr)
        writeFile("write.ini", before);
    else
        std::remove(pathOf("write.ini").c_str());
    SetLastError(0);
    BOOL ok = WritePrivateProfileStringA(section, key, value, pathOf("write.ini").c_str());
    DWORD error = GetLastError();
    // The last error is printed for a failed write alone. The text built for it is a temporary
    // that lives until the whole call to line has finished, so its c_str can be passed on.
    line(name, "%s%s, file \"%s\"", ok ? "TRUE" : "FALSE",
         ok ? "" : (" error " + std::to_string(error)).c_str(), readFile(pathOf("write.ini")).c_str());
}

void profiles() {
    // Leftovers of an earlier run would turn the missing-file cases into ordinary reads.
    std::remove(pathOf("missing.ini").c_str());
    // Each entry serves a case below: blanks around key and value, quotes in pairs and a quote
    // without its partner, an empty value, and a value of known length. Main appears twice,
    // differing in case, so that a read of Name also tells which of the two sections answers.
    writeFile("read.ini",
              "[Main]\r\n"
              "Name=plain\r\n"
              "  Blank  =  padded value  \r\n"
              "Quoted=\"in quotes\"\r\n"
              "Single='single'\r\n"
              "Half=\"half\r\n"
              "Empty=\r\n"
              "Long=0123456789\r\n"
              "[Other]\r\n"
              "a=1\r\n"
              "bb=2\r\n"
              "ccc=3\r\n"
              "[main]\r\n"
              "Name=second section of the same name\r\n");
    profileRead("profile-missing-file", "Main", "Name", "fallback", 32, "missing.ini");
    profileRead("profile-missing-key", "Main", "Nothing", "fallback", 32, "read.ini");
    profileRead("profile-missing-key-null-default", "Main", "Nothing", nullptr, 32, "read.ini");
    profileRead("profile-quoted-default", "Main", "Nothing", "\"quoted\"", 32, "read.ini");
    profileRead("profile-default-trailing-blanks", "Main", "Nothing", " lead and trail  ", 32, "read.ini");
    profileRead("profile-plain", "Main", "Name", "", 32, "read.ini");
    profileRead("profile-key-case", "MAIN", "nAmE", "", 32, "read.ini");
    profileRead("profile-blanks", "Main", "Blank", "", 32, "read.ini");
    profileRead("profile-quoted-value", "Main", "Quoted", "", 32, "read.ini");
    profileRead("profile-single-quoted-value", "Main", "Single", "", 32, "read.ini");
    profileRead("profile-half-quoted-value", "Main", "Half", "", 32, "read.ini");
    profileRead("profile-empty-value", "Main", "Empty", "fallback", 32, "read.ini");
    // Long holds ten characters. A size of 1 has room for the terminator alone, 4 for three
    // characters and the terminator, and 11 is the exact fit.
    profileRead("profile-value-cut-1", "Main", "Long", "", 1, "read.ini");
    profileRead("profile-value-cut-4", "Main", "Long", "", 4, "read.ini");
    profileRead("profile-value-exact", "Main", "Long", "", 11, "read.ini");
    profileRead("profile-default-cut-4", "Main", "Nothing", "0123456789", 4, "read.ini");
    {
        // Done by hand because profileRead shows no more bytes than the given size, which here
        // would be none. The first byte tells whether the call wrote anything.
        char buffer[8];
        std::memset(buffer, 0xAA, sizeof buffer);
        SetLastError(1234);
        DWORD n = GetPrivateProfileStringA("Main", "Name", "", buffer, 0, pathOf("read.ini").c_str());
        line("profile-size-0", "returned %lu, buffer untouched %s, error %lu", static_cast<unsigned long>(n),
             static_cast<unsigned char>(buffer[0]) == 0xAA ? "yes" : "no",
             static_cast<unsigned long>(GetLastError()));
    }
    // A null section asks for the section names and a null key for the key names of a section.
    // Both come as a list with a zero after each name and one more at the end, which is why the
    // buffer is printed with its zero bytes visible.
    profileRead("profile-sections", nullptr, nullptr, "", 64, "read.ini");
    profileRead("profile-keys", "Other", nullptr, "", 64, "read.ini");
    profileRead("profile-keys-missing-section", "Nowhere", nullptr, "fallback", 64, "read.ini");
    profileRead("profile-keys-missing-file", "Main", nullptr, "fallback", 64, "missing.ini");
    profileRead("profile-sections-missing-file", nullptr, nullptr, "fallback", 64, "missing.ini");
    // The key names a, bb and ccc take 2, 3 and 4 bytes with their zeros, and the closing zero
    // makes 10. Sizes 1 to 10 therefore cut the list at each possible place, and the last one
    // holds it whole.
    for (DWORD size : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u}) {
        std::string name = "profile-keys-size-" + std::to_string(size);
        profileRead(name.c_str(), "Other", nullptr, "", size, "read.ini");
    }

    profileInt("profile-int-decimal", "42", 7);
    profileInt("profile-int-leading-blanks", "   42", 7);
    profileInt("profile-int-trailing-text", "12abc", 7);
    profileInt("profile-int-negative", "-5", 7);
    profileInt("profile-int-plus", "+5", 7);
    profileInt("profile-int-hex", "0x10", 7);
    profileInt("profile-int-empty", "", 7);
    profileInt("profile-int-text", "abc", 7);
    profileInt("profile-int-quoted", "\"12\"", 7);
    // This is 2 to the power of 32 plus 1, so arithmetic that wraps at 32 bits gives 1, while a
    // limit or a refusal would give something else.
    profileInt("profile-int-wrap", "4294967297", 7);
    line("profile-int-missing-file", "%u", GetPrivateProfileIntA("s", "k", 7, pathOf("missing.ini").c_str()));
    // Reads the int.ini left by the case before: section s is there but the key is not, so the
    // negative default is what comes back.
    line("profile-int-negative-default", "%u", GetPrivateProfileIntA("s", "none", -3, pathOf("int.ini").c_str()));

    profileWrite("profile-write-new-file", nullptr, "Main", "Key", "value");
    // The blank line before the next section makes the place of a new key visible: it can go
    // before or after that line.
    profileWrite("profile-write-add-key", "[Main]\r\nA=1\r\n\r\n[Next]\r\nB=2\r\n", "Main", "Key", "value");
    profileWrite("profile-write-replace", "[Main]\r\nKey=old\r\nOther=1\r\n", "Main", "Key", "new");
    // Shows whether a replaced line keeps the spelling of the file, KEY, or takes that of the
    // caller.
    profileWrite("profile-write-replace-case", "[Main]\r\nKEY=old\r\n", "main", "key", "new");
    profileWrite("profile-write-add-section", "[Main]\r\nA=1\r\n", "Next", "Key", "value");
    // Without a line end after A=1, a key simply appended would run into that line.
    profileWrite("profile-write-no-final-line-end", "[Main]\r\nA=1", "Main", "Key", "value");
    profileWrite("profile-write-lf-file", "[Main]\nA=1\n[Next]\nB=2\n", "Main", "Key", "value");
    profileWrite("profile-write-leading-blanks", "[Main]\r\n", "Main", "  Key", "  value  ");
    profileWrite("profile-write-empty-value", "[Main]\r\n", "Main", "Key", "");
    // A line end inside the value may start a line of its own in the file. The case with
    // inject.ini below asks whether such a line is then read as a key.
    profileWrite("profile-write-value-newline", "[Main]\r\n", "Main", "Key", "one\r\nInjected=1");
    profileWrite("profile-write-value-lf", "[Main]\r\n", "Main", "Key", "one\nInjected=1");
    profileWrite("profile-write-key-equals", "[Main]\r\n", "Main", "Key=x", "value");
    // A null value removes the key and a null key removes the whole section, as the next cases use
    // them. Removing a key that is not there has its own case, for its return value and the
    // untouched file.
    profileWrite("profile-write-delete-key", "[Main]\r\nKey=1\r\nOther=2\r\n", "Main", "Key", nullptr);
    profileWrite("profile-write-delete-missing-key", "[Main]\r\nOther=2\r\n", "Main", "Key", nullptr);
    profileWrite("profile-write-delete-section", "[Main]\r\nKey=1\r\n[Next]\r\nB=2\r\n", "Main", nullptr, nullptr);
    {
        // The value written with a line end, read back as the product would.
        writeFile("inject.ini", "[Main]\r\n");
        WritePrivateProfileStringA("Main", "Name", "one\r\nInjected=1", pathOf("inject.ini").c_str());
        char buffer[32] = "";
        GetPrivateProfileStringA("Main", "Injected", "none", buffer, sizeof buffer, pathOf("inject.ini").c_str());
        line("profile-write-newline-read-back", "Injected=%s", buffer);
    }
    {
        // A name without a folder.
        const char* bare = "differential-bare.ini";
        std::remove(bare);
        BOOL ok = WritePrivateProfileStringA("Main", "Key", "value", bare);
        FILE* here = std::fopen(bare, "rb");
        char buffer[16] = "";
        GetPrivateProfileStringA("Main", "Key", "none", buffer, sizeof buffer, bare);
        line("profile-bare-name", "write %s, in the current folder %s, read back \"%s\"", ok ? "TRUE" : "FALSE",
             here ? "yes" : "no", buffer);
        if (here) std::fclose(here);
        // Removes the section wherever the profile functions keep this file; the remove after it
        // reaches a file in the current folder only.
        WritePrivateProfileStringA("Main", nullptr, nullptr, bare);
        std::remove(bare);
    }
    for (const char* name : {"read.ini", "int.ini", "write.ini", "inject.ini"}) std::remove(pathOf(name).c_str());
}

// ---------------------------------------------------------------------------------------
// Events, semaphores, waits and threads.

const char* waitText(DWORD result) {
    static char text[32];
    switch (result) {
    case WAIT_OBJECT_0:
        return "WAIT_OBJECT_0";
    case WAIT_OBJECT_0 + 1:
        return "WAIT_OBJECT_0+1";
    case WAIT_TIMEOUT:
        return "WAIT_TIMEOUT";
    case WAIT_FAILED:
        std::snprintf(text, sizeof text, "WAIT_FAILED error %lu", static_cast<unsigned long>(GetLastError()));
        return text;
    case WAIT_IO_COMPLETION:
        return "WAIT_IO_COMPLETION";
    default:
        std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(result));
        return text;
    }
}

// The pause gives the main thread time to be waiting already when the event is set, so that the
// case tests waking up and not a signal found on arrival.
DWORD WINAPI setLater(LPVOID event) {
    Sleep(50);
    SetEvent(static_cast<HANDLE>(event));
    return 0;
}

// The exit code travels in the pointer itself, so there is no memory to keep alive or to free.
DWORD WINAPI exitWith(LPVOID code) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(code)); }

struct ThreadSeen {
    DWORD id = 0;
    int priority = 0;
};

// Writes into the caller's structure without a lock; the caller reads it after waiting for the
// thread to end.
DWORD WINAPI noteSelf(LPVOID seen) {
    auto* s = static_cast<ThreadSeen*>(seen);
    s->id = GetCurrentThreadId();
    s->priority = GetThreadPriority(GetCurrentThread());
    return 0;
}

// The cases build on each other. An automatic event goes back to unsignalled when a wait takes it,
// a manual one stays set until it is reset, and a case starts from whatever the earlier ones left.
// Adding or moving a wait changes the results after it.
void waits() {
    // A nonzero value beforehand shows whether a successful creation clears the last error or
    // leaves it.
    SetLastError(5);
    HANDLE automatic = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    line("event-create-last-error", "%lu", static_cast<unsigned long>(GetLastError()));
    HANDLE manual = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    line("event-unsignalled-timeout", "%s", waitText(WaitForSingleObject(automatic, 10)));
    SetEvent(automatic);
    line("event-auto-first", "%s", waitText(WaitForSingleObject(automatic, 0)));
    line("event-auto-second", "%s", waitText(WaitForSingleObject(automatic, 0)));
    line("event-manual-first", "%s", waitText(WaitForSingleObject(manual, 0)));
    line("event-manual-second", "%s", waitText(WaitForSingleObject(manual, 0)));
    ResetEvent(manual);
    line("event-manual-reset", "%s", waitText(WaitForSingleObject(manual, 0)));
    // An event remembers that it is set, not how often: two calls to SetEvent let one wait
    // through.
    line("event-set-twice", "%d %d", SetEvent(automatic) ? 1 : 0, SetEvent(automatic) ? 1 : 0);
    line("event-set-twice-one-wait", "%s then %s", waitText(WaitForSingleObject(automatic, 0)),
         waitText(WaitForSingleObject(automatic, 0)));

    HANDLE started = CreateThread(nullptr, 0, setLater, automatic, 0, nullptr);
    // The limit of five seconds turns a wake-up that does not come into a WAIT_TIMEOUT line
    // instead of a hanging program.
    line("wait-set-by-other-thread", "%s", waitText(WaitForSingleObject(automatic, 5000)));
    // The signal can arrive before the thread has left setLater. Waiting for its end makes sure
    // that it is done with the event before the next cases use it.
    WaitForSingleObject(started, INFINITE);
    CloseHandle(started);

    // The order matters, since the result names an index: manual is 0 and automatic is 1. Both are
    // unsignalled at this point.
    HANDLE both[2] = {manual, automatic};
    line("wait-any-none", "%s", waitText(WaitForMultipleObjectsEx(2, both, FALSE, 0, FALSE)));
    SetEvent(automatic);
    line("wait-any-second", "%s", waitText(WaitForMultipleObjectsEx(2, both, FALSE, 0, FALSE)));
    SetEvent(manual);
    SetEvent(automatic);
    // Both are set and the lowest index is reported. A wait for any one object takes just the one
    // it reports, so the automatic event should still be set for the next line, which consumes it.
    line("wait-any-lowest-index", "%s", waitText(WaitForMultipleObjectsEx(2, both, FALSE, 0, FALSE)));
    line("wait-any-lowest-index-auto-kept", "%s", waitText(WaitForSingleObject(automatic, 0)));
    ResetEvent(manual);
    line("wait-all-one-missing", "%s", waitText(WaitForMultipleObjectsEx(2, both, TRUE, 0, FALSE)));
    SetEvent(manual);
    SetEvent(automatic);
    // A wait for all takes every object at the moment it succeeds, so the automatic event must be
    // used up in the line after this.
    line("wait-all-both", "%s", waitText(WaitForMultipleObjectsEx(2, both, TRUE, 0, FALSE)));
    line("wait-all-both-auto-taken", "%s", waitText(WaitForSingleObject(automatic, 0)));

    HANDLE twice[2] = {automatic, automatic};
    SetEvent(automatic);
    line("wait-any-same-handle-twice", "%s", waitText(WaitForMultipleObjectsEx(2, twice, FALSE, 0, FALSE)));
    // The wait before may have used up the signal, so it is set again; otherwise a timeout could
    // hide how the doubled handle is treated.
    SetEvent(automatic);
    SetLastError(0);
    line("wait-all-same-handle-twice", "%s", waitText(WaitForMultipleObjectsEx(2, twice, TRUE, 0, FALSE)));
    SetLastError(0);
    line("wait-count-0", "%s", waitText(WaitForMultipleObjectsEx(0, both, FALSE, 0, FALSE)));

    // Windows may give the value of a closed handle to the next object, so nothing is created
    // between this close and the last use of the handle below. Otherwise the calls could reach a
    // live object.
    HANDLE closed = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    CloseHandle(closed);
    SetLastError(0);
    line("wait-closed-handle", "%s", waitText(WaitForSingleObject(closed, 0)));
    SetLastError(0);
    BOOL again = CloseHandle(closed);
    line("close-handle-twice", "%s error %lu", again ? "TRUE" : "FALSE", static_cast<unsigned long>(GetLastError()));
    SetLastError(0);
    BOOL setClosed = SetEvent(closed);
    line("event-set-closed", "%s error %lu", setClosed ? "TRUE" : "FALSE",
         static_cast<unsigned long>(GetLastError()));
    CloseHandle(automatic);
    CloseHandle(manual);

    // Starts at 0 with a maximum of 2. The first release brings the count to 1 and reports 0 as
    // the previous one.
    HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 2, nullptr);
    LONG previous = -1;
    BOOL ok = ReleaseSemaphore(semaphore, 1, &previous);
    line("semaphore-release", "%s previous %ld", ok ? "TRUE" : "FALSE", static_cast<long>(previous));
    previous = -1;
    SetLastError(0);
    // Would bring the count to 3, past the maximum of 2, so it must change nothing. The -1 put
    // into previous shows whether that variable is written on failure.
    ok = ReleaseSemaphore(semaphore, 2, &previous);
    line("semaphore-release-past-maximum", "%s error %lu previous %ld", ok ? "TRUE" : "FALSE",
         static_cast<unsigned long>(GetLastError()), static_cast<long>(previous));
    // After the refused release the count is still 1, enough for one of the two waits.
    line("semaphore-count-kept", "%s then %s", waitText(WaitForSingleObject(semaphore, 0)),
         waitText(WaitForSingleObject(semaphore, 0)));
    CloseHandle(semaphore);

    HANDLE thread = CreateThread(nullptr, 0, exitWith, reinterpret_cast<LPVOID>(uintptr_t{7}), 0, nullptr);
    line("thread-handle-signalled-at-end", "%s", waitText(WaitForSingleObject(thread, 5000)));
    // The end of a thread is not used up by a wait: unlike an automatic event, the handle lets a
    // second wait through as well.
    line("thread-handle-stays-signalled", "%s", waitText(WaitForSingleObject(thread, 0)));
    CloseHandle(thread);
    ThreadSeen seen;
    DWORD id = 0;
    thread = CreateThread(nullptr, 0, noteSelf, &seen, 0, &id);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    // Ids differ from run to run, so the line gives the outcome of the comparison and not the
    // numbers.
    line("thread-id", "%s", id != 0 && id == seen.id ? "given id is the thread's own" : "differs");
    line("thread-priority-default", "%d", seen.priority);
    line("thread-pseudo-handle", "%s", GetCurrentThread() == reinterpret_cast<HANDLE>(intptr_t{-2}) ? "-2" : "other");
    // NORMAL comes last so that this thread goes on with its ordinary priority. The level is read
    // back after each change, and a refused one is marked in the text.
    const int levels[] = {THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                          THREAD_PRIORITY_NORMAL};
    std::string kept;
    for (int level : levels) {
        BOOL set = SetThreadPriority(GetCurrentThread(), level);
        kept += std::to_string(level) + (set ? "" : "(refused)") + "->" +
                std::to_string(GetThreadPriority(GetCurrentThread())) + " ";
    }
    line("thread-priority-round-trip", "%s", kept.c_str());
    line("sleep-ex-not-alertable", "%lu", static_cast<unsigned long>(SleepEx(1, FALSE)));
    // An alertable sleep ends early when a completion routine is queued. With none queued it runs
    // its full time and returns 0, like the plain one above.
    line("sleep-ex-alertable-nothing-queued", "%lu", static_cast<unsigned long>(SleepEx(1, TRUE)));

    // Each result goes into a variable of its own, since the order in which arguments are
    // evaluated is not fixed. From 5: the increment gives 6, the decrement 5, the exchange returns
    // the old 5 and stores 9. The first compare expects 8, so it returns 9 and stores nothing; the
    // second matches, returns 9 and stores 1.
    LONG value = 5;
    LONG a = InterlockedIncrement(&value);
    LONG b = InterlockedDecrement(&value);
    LONG c = InterlockedExchange(&value, 9);
    LONG d = InterlockedCompareExchange(&value, 1, 8);
    LONG e = InterlockedCompareExchange(&value, 1, 9);
    line("interlocked", "%ld %ld %ld %ld %ld now %ld", static_cast<long>(a), static_cast<long>(b),
         static_cast<long>(c), static_cast<long>(d), static_cast<long>(e), static_cast<long>(value));
}

// ---------------------------------------------------------------------------------------
// Modules, files, environment.

void modules() {
    char path[MAX_PATH];
    SetLastError(0);
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // The path depends on the machine, so the line says no more than whether the returned count is
    // the length of the text.
    line("module-file-name", "%s", n > 0 && n < sizeof path && std::strlen(path) == n ? "length returned" : "other");
    char small[4];
    // The filling makes the last byte telling: it is zero only if the call ended the cut path
    // itself.
    std::memset(small, 0xAA, sizeof small);
    SetLastError(0);
    n = GetModuleFileNameA(nullptr, small, sizeof small);
    line("module-file-name-small-buffer", "returned %lu, ends in NUL %s, error %lu", static_cast<unsigned long>(n),
         small[sizeof small - 1] == '\0' ? "yes" : "no", static_cast<unsigned long>(GetLastError()));
    SetLastError(0);
    HMODULE none = LoadLibraryA("differential-no-such-module.dll");
    line("load-library-missing", "%s error %lu", none ? "loaded" : "NULL", static_cast<unsigned long>(GetLastError()));
    SetLastError(0);
    HMODULE unknown = GetModuleHandleA("differential-no-such-module.dll");
    line("module-handle-missing", "%s error %lu", unknown ? "found" : "NULL",
         static_cast<unsigned long>(GetLastError()));
    SetLastError(0);
    DWORD versionSize = GetFileVersionInfoSizeA(pathOf("differential-no-such-file.dll").c_str(), nullptr);
    line("version-info-missing-file", "%lu error %lu", static_cast<unsigned long>(versionSize),
         static_cast<unsigned long>(GetLastError()));

    // Not "*.dll": the stand-in's modules are ".so" files, and it looks for those instead.
    writeFile("find-a.txt", "");
    writeFile("FIND-B.TXT", "");
    writeFile("find-c.txtx", "");
    writeFile("find-d.dat", "");
    WIN32_FIND_DATAA found;
    std::string pattern = pathOf("find-*.txt");
    HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    std::vector<std::string> names;
    if (search != INVALID_HANDLE_VALUE) {
        // FindFirstFileA has already filled in the first name, so it is stored before the next one
        // is asked for.
        do names.emplace_back(found.cFileName);
        while (FindNextFileA(search, &found));
        SetLastError(0);
        // One call more after the search has ended, to see which error a finished search gives
        // with the last error cleared.
        FindNextFileA(search, &found);
        names.push_back("then error " + std::to_string(GetLastError()));
        FindClose(search);
    }
    // The order of a search is the file system's: the names sorted, the last line kept last.
    if (names.size() > 1) std::sort(names.begin(), names.end() - 1);
    std::string list;
    for (const std::string& name : names) list += name + " ";
    line("find-pattern", "%s", list.c_str());
    SetLastError(0);
    search = FindFirstFileA(pathOf("find-*.none").c_str(), &found);
    line("find-no-match", "%s error %lu", search == INVALID_HANDLE_VALUE ? "INVALID_HANDLE_VALUE" : "handle",
         static_cast<unsigned long>(GetLastError()));
    if (search != INVALID_HANDLE_VALUE) FindClose(search);
    SetLastError(0);
    // A missing folder is a case apart from a folder without a match, since the two can give
    // different errors.
    search = FindFirstFileA(pathOf("no-such-folder\\*.txt").c_str(), &found);
    line("find-missing-folder", "%s error %lu", search == INVALID_HANDLE_VALUE ? "INVALID_HANDLE_VALUE" : "handle",
         static_cast<unsigned long>(GetLastError()));
    if (search != INVALID_HANDLE_VALUE) FindClose(search);
    for (const char* name : {"find-a.txt", "FIND-B.TXT", "find-c.txtx", "find-d.dat"}) std::remove(pathOf(name).c_str());

    char value[8];
    SetLastError(0);
    n = GetEnvironmentVariableA("DIFFERENTIAL_NO_SUCH_VARIABLE", value, sizeof value);
    line("environment-missing", "%lu error %lu", static_cast<unsigned long>(n), static_cast<unsigned long>(GetLastError()));
    SetEnvironmentVariableA("DIFFERENTIAL_VARIABLE", "0123456789");
    std::memset(value, 0xAA, sizeof value);
    // The value has ten characters and the buffer eight bytes. Windows then returns the size it
    // needs, terminator included, 11, whereas the call that fits returns the length without it,
    // 10.
    n = GetEnvironmentVariableA("DIFFERENTIAL_VARIABLE", value, sizeof value);
    line("environment-small-buffer", "%lu", static_cast<unsigned long>(n));
    char big[16];
    n = GetEnvironmentVariableA("differential_variable", big, sizeof big);
    // The buffer has not been written if the name was not found, so it is printed only when the
    // count says that a value fitted in.
    line("environment-name-case", "%lu \"%s\"", static_cast<unsigned long>(n), n > 0 && n < sizeof big ? big : "");
    n = GetEnvironmentVariableA("DIFFERENTIAL_VARIABLE", big, sizeof big);
    line("environment-fits", "%lu \"%s\"", static_cast<unsigned long>(n), big);
    // A null value removes the variable; the read after it must look like that of a name that was
    // never set.
    SetEnvironmentVariableA("DIFFERENTIAL_VARIABLE", nullptr);
    SetLastError(0);
    n = GetEnvironmentVariableA("DIFFERENTIAL_VARIABLE", big, sizeof big);
    line("environment-removed", "%lu error %lu", static_cast<unsigned long>(n), static_cast<unsigned long>(GetLastError()));
    LARGE_INTEGER frequency;
    line("performance-frequency", "%s", QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0 ? "positive" : "none");
}

// ---------------------------------------------------------------------------------------
// Windows Sockets.

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Sockets are bound to port 0, for which the system picks a free port; this reads the chosen
// number back in host byte order. If the call fails, the zeroed address gives 0.
uint16_t portOf(SOCKET s) {
    sockaddr_in address{};
    int length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

int bindTo(SOCKET s, uint16_t port) {
    sockaddr_in address = loopback(port);
    return bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

// The last error is read here, so the socket call has to be made just before, usually as the
// direct argument. Another socket call in between could replace its error.
std::string result(int value) {
    if (value != SOCKET_ERROR) return std::to_string(value);
    return "SOCKET_ERROR " + std::to_string(WSAGetLastError());
}

void setInt(SOCKET s, int name, int value) {
    setsockopt(s, SOL_SOCKET, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// A failure comes back as the negated error code, so error 10042 prints as -10042 and cannot be
// mistaken for an ordinary option value.
int getInt(SOCKET s, int level, int name) {
    int value = -1;
    int length = sizeof value;
    if (getsockopt(s, level, name, reinterpret_cast<char*>(&value), &length) != 0) return -WSAGetLastError();
    return value;
}

// A second socket binding the port of a first, each with an option (0: none).
void takenPort(const char* name, int type, int firstOption, int secondOption) {
    SOCKET first = socket(AF_INET, type, 0);
    // The options have to be set before the bind, as they decide how that bind treats a port in
    // use.
    if (firstOption != 0) setInt(first, firstOption, 1);
    bindTo(first, 0);
    if (type == SOCK_STREAM) listen(first, 4);
    SOCKET second = socket(AF_INET, type, 0);
    if (secondOption != 0) setInt(second, secondOption, 1);
    line(name, "%s", result(bindTo(second, portOf(first))).c_str());
    closesocket(second);
    closesocket(first);
}

// A connected pair made in one thread. That works without a second thread because the system
// completes the connection for a listening socket, and accept just fetches it afterwards.
struct Connected {
    SOCKET listener = INVALID_SOCKET, client = INVALID_SOCKET, server = INVALID_SOCKET;
    Connected() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        bindTo(listener, 0);
        listen(listener, 4);
        client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(portOf(listener));
        connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        server = accept(listener, nullptr, nullptr);
    }
    // Closes all three. A case that closes one earlier sets it to INVALID_SOCKET, so that a value
    // the system has given out again is not closed here.
    ~Connected() {
        closesocket(client);
        closesocket(server);
        closesocket(listener);
    }
};

// Shared by the main thread and the one that blocks. The thread fills in result and error first
// and sets returned last, so whoever sees returned set can read the other two.
struct Blocked {
    SOCKET socket;
    volatile LONG returned = 0;
    int result = 0;
    int error = 0;
};

DWORD WINAPI blockInAccept(LPVOID arg) {
    auto* b = static_cast<Blocked*>(arg);
    SOCKET s = accept(b->socket, nullptr, nullptr);
    b->error = s == INVALID_SOCKET ? WSAGetLastError() : 0;
    // The accepted socket's value differs from run to run, so success is noted as a plain 1.
    b->result = s == INVALID_SOCKET ? -1 : 1;
    if (s != INVALID_SOCKET) closesocket(s);
    InterlockedExchange(&b->returned, 1);
    return 0;
}

DWORD WINAPI blockInRecv(LPVOID arg) {
    auto* b = static_cast<Blocked*>(arg);
    char byte;
    b->result = recv(b->socket, &byte, 1, 0);
    b->error = b->result < 0 ? WSAGetLastError() : 0;
    InterlockedExchange(&b->returned, 1);
    return 0;
}

// Looks at returned first and leaves the other fields alone while the thread may still be writing
// them.
std::string blockedText(const Blocked& b) {
    if (!b.returned) return "still blocked";
    return "returned " + std::to_string(b.result) + (b.result < 0 ? " error " + std::to_string(b.error) : "");
}

struct Completion {
    // Stays 1234 if the routine does not run, which tells that apart from a completion without an
    // error.
    DWORD error = 1234;
    DWORD bytes = 0;
    int calls = 0;
};
// Global because the routine is given no pointer of the caller's here. It runs on the thread that
// posted the receive, during an alertable wait, so it needs no lock.
Completion completion;

void CALLBACK onReceived(DWORD error, DWORD bytes, LPWSAOVERLAPPED, DWORD) {
    completion.error = error;
    completion.bytes = bytes;
    ++completion.calls;
}

void sockets() {
    WSADATA data;
    // Socket calls on Windows fail until this one has been made. The low byte of the version is
    // the major number.
    int started = WSAStartup(MAKEWORD(2, 2), &data);
    line("wsa-startup", "%d version %d.%d", started, LOBYTE(data.wVersion), HIBYTE(data.wVersion));

    SOCKET udp = socket(AF_INET, SOCK_DGRAM, 0);
    SOCKET tcp = socket(AF_INET, SOCK_STREAM, 0);
    line("udp-default-buffers", "receive %d send %d", getInt(udp, SOL_SOCKET, SO_RCVBUF), getInt(udp, SOL_SOCKET, SO_SNDBUF));
    line("tcp-default-buffers", "receive %d send %d", getInt(tcp, SOL_SOCKET, SO_RCVBUF), getInt(tcp, SOL_SOCKET, SO_SNDBUF));
    setInt(udp, SO_RCVBUF, 1 << 20);
    setInt(tcp, SO_SNDBUF, 65536);
    // The size read back need not be the one that was set: Linux, for one, reports twice the
    // value. The buffers were set to 1048576 and 65536 bytes.
    line("buffer-set-get", "udp receive %d tcp send %d", getInt(udp, SOL_SOCKET, SO_RCVBUF), getInt(tcp, SOL_SOCKET, SO_SNDBUF));
    line("max-msg-size-udp", "%d", getInt(udp, SOL_SOCKET, SO_MAX_MSG_SIZE));
    // Windows takes this option as a number of milliseconds, where POSIX systems take a timeval.
    DWORD timeout = 250;
    setsockopt(tcp, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    line("receive-timeout-get", "%d", getInt(tcp, SOL_SOCKET, SO_RCVTIMEO));
    line("socket-type", "udp %d tcp %d", getInt(udp, SOL_SOCKET, SO_TYPE), getInt(tcp, SOL_SOCKET, SO_TYPE));
    line("unknown-option", "%d", getInt(udp, SOL_SOCKET, 0x7777));
    {
        sockaddr_in peer{};
        int length = sizeof peer;
        line("getpeername-unconnected", "%s", result(getpeername(tcp, reinterpret_cast<sockaddr*>(&peer), &length)).c_str());
        line("shutdown-unconnected", "%s", result(shutdown(tcp, SD_BOTH)).c_str());
        sockaddr_in foreign{};
        foreign.sin_family = AF_INET;
        // This address is reserved for documentation, so no interface of the machine should have
        // it and the bind has to fail.
        foreign.sin_addr.s_addr = inet_addr("192.0.2.1");
        line("bind-foreign-address", "%s", result(bind(tcp, reinterpret_cast<sockaddr*>(&foreign), sizeof foreign)).c_str());
    }
    closesocket(tcp);
    // No socket is created between the first close and the last use of tcp, since a new one could
    // be given the same value.
    line("closesocket-twice", "%s", result(closesocket(tcp)).c_str());
    line("send-closed-socket", "%s", result(send(tcp, "x", 1, 0)).c_str());
    {
        // A UDP datagram over IPv4 carries at most 65507 bytes, so 70000 cannot be sent and
        // nothing reaches the port.
        std::vector<char> big(70000);
        sockaddr_in to = loopback(9);
        line("sendto-too-large", "%s", result(sendto(udp, big.data(), static_cast<int>(big.size()), 0,
                                                      reinterpret_cast<sockaddr*>(&to), sizeof to)).c_str());
    }
    closesocket(udp);

    // Mixed pairs of options are tried in both orders for UDP, because it matters which socket was
    // bound first. The result is 0 if the second bind is let in.
    takenPort("udp-taken-default-default", SOCK_DGRAM, 0, 0);
    takenPort("udp-taken-default-reuse", SOCK_DGRAM, 0, SO_REUSEADDR);
    takenPort("udp-taken-reuse-default", SOCK_DGRAM, SO_REUSEADDR, 0);
    takenPort("udp-taken-reuse-reuse", SOCK_DGRAM, SO_REUSEADDR, SO_REUSEADDR);
    takenPort("udp-taken-exclusive-reuse", SOCK_DGRAM, SO_EXCLUSIVEADDRUSE, SO_REUSEADDR);
    takenPort("udp-taken-reuse-exclusive", SOCK_DGRAM, SO_REUSEADDR, SO_EXCLUSIVEADDRUSE);
    takenPort("tcp-taken-default-default", SOCK_STREAM, 0, 0);
    takenPort("tcp-taken-exclusive-exclusive", SOCK_STREAM, SO_EXCLUSIVEADDRUSE, SO_EXCLUSIVEADDRUSE);
    takenPort("tcp-taken-exclusive-reuse", SOCK_STREAM, SO_EXCLUSIVEADDRUSE, SO_REUSEADDR);
    takenPort("tcp-taken-default-reuse", SOCK_STREAM, 0, SO_REUSEADDR);
    {
        // A listener given up: its port is free again at once for an exclusive listener.
        SOCKET first = socket(AF_INET, SOCK_STREAM, 0);
        setInt(first, SO_EXCLUSIVEADDRUSE, 1);
        bindTo(first, 0);
        listen(first, 4);
        uint16_t port = portOf(first);
        closesocket(first);
        SOCKET second = socket(AF_INET, SOCK_STREAM, 0);
        setInt(second, SO_EXCLUSIVEADDRUSE, 1);
        line("tcp-port-free-after-close", "%s", result(bindTo(second, port)).c_str());
        closesocket(second);
    }
    {
        SOCKET refused = socket(AF_INET, SOCK_STREAM, 0);
        SOCKET holder = socket(AF_INET, SOCK_STREAM, 0);
        // Keeping it bound holds the port, so no other program can start listening there before
        // the connect.
        bindTo(holder, 0);  // a port nobody listens on
        sockaddr_in address = loopback(portOf(holder));
        line("connect-refused", "%s", result(connect(refused, reinterpret_cast<sockaddr*>(&address), sizeof address)).c_str());
        closesocket(holder);
        closesocket(refused);
    }

    {
        Connected c;
        DWORD shortWait = 100;
        setsockopt(c.server, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&shortWait), sizeof shortWait);
        char buffer[16];
        line("recv-timeout", "%s", result(recv(c.server, buffer, sizeof buffer, 0)).c_str());
        send(c.client, "abc", 3, 0);
        // Checks that a receive which timed out leaves the connection usable: the three bytes sent
        // after it must arrive.
        line("recv-after-timeout", "%s", result(recv(c.server, buffer, sizeof buffer, 0)).c_str());
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(c.server, &readable);
        timeval none{0, 0};
        line("select-nothing-ready", "%s", result(select(0, &readable, nullptr, nullptr, &none)).c_str());
        send(c.client, "d", 1, 0);
        // select leaves just the ready sockets in the set, so after the call that found none it
        // has to be filled again. Its first argument is ignored on Windows, hence the 0.
        FD_ZERO(&readable);
        FD_SET(c.server, &readable);
        timeval wait{2, 0};
        int ready = select(0, &readable, nullptr, nullptr, &wait);
        line("select-readable", "%s in set %d", result(ready).c_str(), FD_ISSET(c.server, &readable) ? 1 : 0);
        // Takes the waiting byte, so that the receive after the shutdown below meets the end of
        // the stream and not old data.
        recv(c.server, buffer, sizeof buffer, 0);
        fd_set empty;
        FD_ZERO(&empty);
        // Windows refuses a select without a socket in any set, while POSIX systems treat it as a
        // plain wait. The zero timeout keeps either from blocking.
        line("select-empty-sets", "%s", result(select(0, &empty, nullptr, nullptr, &none)).c_str());
        line("select-no-sets", "%s", result(select(0, nullptr, nullptr, nullptr, &none)).c_str());
        // Ends the client's sending direction alone: the server should read 0, the mark of an
        // orderly end, and a further send by the client should fail.
        shutdown(c.client, SD_SEND);
        line("recv-peer-finished", "%s", result(recv(c.server, buffer, sizeof buffer, 0)).c_str());
        line("send-after-own-shutdown", "%s", result(send(c.client, "x", 1, 0)).c_str());
    }
    {
        Connected c;
        // Lingering for zero seconds makes the close drop the connection with a reset in place of
        // the orderly end tested above.
        LINGER hard{1, 0};
        setsockopt(c.client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
        closesocket(c.client);
        c.client = INVALID_SOCKET;
        // Gives the reset time to arrive, so that the receive finds it already there.
        Sleep(50);
        char buffer[4];
        line("recv-peer-reset", "%s", result(recv(c.server, buffer, sizeof buffer, 0)).c_str());
    }
    {
        // A listener shut down from another thread, then a client that comes anyway.
        SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
        bindTo(listener, 0);
        listen(listener, 4);
        Blocked b;
        b.socket = listener;
        HANDLE thread = CreateThread(nullptr, 0, blockInAccept, &b, 0, nullptr);
        // Lets the thread get into accept first, since the case is about a shutdown during the
        // call.
        Sleep(100);
        line("shutdown-listener", "%s", result(shutdown(listener, SD_BOTH)).c_str());
        Sleep(200);
        line("accept-after-shutdown", "%s", blockedText(b).c_str());
        SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(portOf(listener));
        // If accept is still waiting after the shutdown, a client that gets through would end it.
        // The line below therefore reports both sides together.
        int connected = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        WaitForSingleObject(thread, 2000);
        line("accept-after-shutdown-then-client", "connect %s, accept %s", result(connected).c_str(),
             blockedText(b).c_str());
        closesocket(client);
        // An accept that is still waiting is ended by closing its listener. The wait that follows
        // gives the thread time to finish with b, which lives in this block.
        if (!b.returned) closesocket(listener);
        WaitForSingleObject(thread, 5000);
        CloseHandle(thread);
        if (b.returned) closesocket(listener);
    }
    {
        // A connection shut down from another thread while a recv waits on it.
        Connected c;
        Blocked b;
        b.socket = c.server;
        HANDLE thread = CreateThread(nullptr, 0, blockInRecv, &b, 0, nullptr);
        Sleep(100);
        line("shutdown-connection", "%s", result(shutdown(c.server, SD_BOTH)).c_str());
        Sleep(200);
        line("recv-after-shutdown", "%s", blockedText(b).c_str());
        // A recv that the shutdown did not end should end now that its peer has closed, and the
        // second line shows whether it did.
        closesocket(c.client);
        c.client = INVALID_SOCKET;
        WaitForSingleObject(thread, 5000);
        line("recv-after-shutdown-then-peer-closes", "%s", blockedText(b).c_str());
        CloseHandle(thread);
    }
    {
        // The filter's receive: overlapped, with a completion routine run in an alertable wait.
        SOCKET receiver = WSASocketA(AF_INET, SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
        line("wsasocket-overlapped", "%s", receiver != INVALID_SOCKET ? "socket" : "INVALID_SOCKET");
        bindTo(receiver, 0);
        char buffer[2048];
        WSABUF piece{sizeof buffer, buffer};
        WSAOVERLAPPED overlapped{};
        DWORD received = 0, flags = 0;
        completion = Completion{};
        // The buffer and the overlapped structure belong to the system until the routine has run,
        // so both have to outlive the receive. The usual answer is an error that means pending; 0
        // means that it was done at once, and the routine still comes later.
        int posted = WSARecv(receiver, &piece, 1, &received, &flags, &overlapped, onReceived);
        line("wsarecv-posted", "%s", posted == 0 ? "0 (done at once)" : result(posted).c_str());
        // Never set, so the waits on it can end just by a timeout or by the completion routine.
        HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        line("wait-alertable-nothing", "%s", waitText(WaitForMultipleObjectsEx(1, &stop, FALSE, 0, TRUE)));
        SOCKET sender = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to = loopback(portOf(receiver));
        sendto(sender, "datagram", 8, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // The datagram alone is not enough: the routine runs when this thread waits alertably. It
        // has finished by the time the wait returns, so completion can be read at once and should
        // show one call with 8 bytes.
        DWORD woke = WaitForMultipleObjectsEx(1, &stop, FALSE, 2000, TRUE);
        line("wait-alertable-completion", "%s, routine calls %d error %lu bytes %lu", waitText(woke), completion.calls,
             static_cast<unsigned long>(completion.error), static_cast<unsigned long>(completion.bytes));

        completion = Completion{};
        posted = WSARecv(receiver, &piece, 1, &received, &flags, &overlapped, onReceived);
        line("wsarecv-posted-again", "%s", result(posted).c_str());
        // Closing the socket ends the pending receive with an error, which is again delivered
        // through the routine. The alertable sleep after it lets that happen while buffer and
        // overlapped still exist.
        closesocket(receiver);
        DWORD slept = SleepEx(2000, TRUE);
        // A sleep that runs its full time returns 0, which waitText prints as WAIT_OBJECT_0; one
        // ended by the routine gives WAIT_IO_COMPLETION.
        line("wsarecv-closed-socket", "sleep %s, routine calls %d error %lu", waitText(slept), completion.calls,
             static_cast<unsigned long>(completion.error));

        WSAMSG message{};
        // WSABUF wants a pointer to writable characters, but a send only reads them, so the cast
        // does no harm to the literal.
        WSABUF payload{3, const_cast<char*>("abc")};
        message.name = reinterpret_cast<LPSOCKADDR>(&to);
        message.namelen = sizeof to;
        message.lpBuffers = &payload;
        message.dwBufferCount = 1;
        DWORD sent = 0;
        int plain = WSASendMsg(sender, &message, 0, &sent, nullptr, nullptr);
        line("wsasendmsg-plain", "%s sent %lu", result(plain).c_str(), static_cast<unsigned long>(sent));
        CloseHandle(stop);
        closesocket(sender);
    }

    {
        char name[256] = "";
        int got = gethostname(name, sizeof name);
        // The result lies in storage that the next lookup reuses, so what is needed from it is
        // taken before gethostbyname is called again below.
        const hostent* host = got == 0 ? gethostbyname(name) : nullptr;
        int count = 0;
        bool loop = false;
        if (host != nullptr) {
            for (char** a = host->h_addr_list; *a != nullptr; ++a, ++count) {
                in_addr address;
                std::memcpy(&address, *a, sizeof address);
                if ((ntohl(address.s_addr) >> 24) == 127) loop = true;
            }
        }
        // Name, addresses and their number belong to the machine. The line is limited to the type,
        // the length, whether there is any address and whether one begins with 127.
        line("gethostbyname-own-name", "%s, type %d length %d, some address %s, loopback listed %s",
             host ? "found" : "NULL", host ? host->h_addrtype : 0, host ? host->h_length : 0, count > 0 ? "yes" : "no",
             loop ? "yes" : "no");
        host = gethostbyname("127.0.0.1");
        std::string first = "none";
        if (host != nullptr && host->h_addr_list[0] != nullptr) {
            in_addr address;
            std::memcpy(&address, host->h_addr_list[0], sizeof address);
            // inet_ntoa returns a buffer of its own that later calls overwrite, so the text is
            // copied into a string at once.
            first = inet_ntoa(address);
        }
        line("gethostbyname-dotted", "%s %s", host ? "found" : "NULL", first.c_str());
    }
    // Covers forms that a strict reader would refuse. With three parts the last one fills 16 bits,
    // so 1.2.3 reads as 01020003, and 0x7f.1 as 7f000001. A refused text gives ffffffff.
    for (const char* text : {"192.168.1.2", "1.2.3", "0x7f.1", "256.1.1.1", "", " 1.2.3.4", "1.2.3.4 ", "1.2.3.4x"}) {
        std::string name = std::string("inet-addr \"") + text + "\"";
        line(name.c_str(), "%08lx", static_cast<unsigned long>(ntohl(inet_addr(text))));
    }
    WSACleanup();
    // After the cleanup Windows refuses new sockets, so this has to stay behind all other socket
    // cases.
    SOCKET late = socket(AF_INET, SOCK_DGRAM, 0);
    line("socket-after-cleanup", "%s error %d", late == INVALID_SOCKET ? "INVALID_SOCKET" : "socket", WSAGetLastError());
    if (late != INVALID_SOCKET) closesocket(late);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        work = argv[1];
    } else {
        char self[MAX_PATH];
        DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
        work.assign(self, n);
        // Both separators are looked for, since the program's path can have either. Without one
        // the folder stays empty and the files go to the current folder.
        size_t cut = work.find_last_of("/\\");
        work = cut == std::string::npos ? "" : work.substr(0, cut);
    }
    // A forward slash works on Windows too. An empty folder is left as it is, because adding the
    // slash would turn it into the root.
    if (!work.empty() && work.back() != '/' && work.back() != '\\') work += '/';
    // The order is part of the output, which is compared line by line. The exit code is 0 whatever
    // the cases printed: the comparison is the verdict.
    profiles();
    waits();
    modules();
    sockets();
    return 0;
}
