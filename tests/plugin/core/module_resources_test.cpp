// The module's resources as the stand-in serves them (tables generated from orbicast.rc)
// against what the resource compiler made of the same script for the Windows build: every
// dialog and control field, and the version information. A difference means that the
// generator reads the script otherwise than the resource compiler does, or that a constant
// of the stand-in is not the SDK's.
#include <gtest/gtest.h>
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "win32/windows.h"

namespace {

// A resource of a compiled resource file (.res): its type and name (an ordinal as "#n")
// and its data.
struct CompiledResource {
    std::string type, name;
    std::vector<uint8_t> data;
};

// Little-endian reads that fail the test instead of running past the end.
class Reader {
public:
    // Keeps a reference, not a copy, so the vector must outlive the reader. Starting at an offset
    // lets several readers walk the same bytes independently.
    Reader(const std::vector<uint8_t>& bytes, size_t at = 0) : bytes_(bytes), at_(at) {}
    size_t at() const { return at_; }
    // Neither checks the range nor clears an earlier failure; a position past the end shows up at
    // the next read.
    void seek(size_t at) { at_ = at; }
    // Rounds the position up to a multiple of four counted from base: with base 0, 18 becomes 20
    // and 20 stays 20.
    void align4(size_t base = 0) { at_ = base + ((at_ - base + 3) & ~size_t{3}); }
    bool ok() const { return ok_; }
    uint16_t word() {
        if (at_ + 2 > bytes_.size()) return fail();
        uint16_t v = static_cast<uint16_t>(bytes_[at_] | bytes_[at_ + 1] << 8);
        at_ += 2;
        return v;
    }
    // The low word is read in a statement of its own because the operands of | have no fixed
    // evaluation order. Bytes 78 56 34 12 give 0x5678, then 0x1234, and so 0x12345678.
    uint32_t dword() {
        uint32_t low = word();
        return low | static_cast<uint32_t>(word()) << 16;
    }
    int16_t shortValue() { return static_cast<int16_t>(word()); }
    // A NUL-terminated UTF-16 text of 8-bit characters.
    std::string text() {
        // Keeps the low byte of each unit. A read past the end yields 0 and clears ok_, so an
        // unterminated text ends the loop and returns what was gathered.
        std::string out;
        for (uint16_t c = word(); ok_ && c != 0; c = word()) out += static_cast<char>(c);
        return out;
    }
    // An ordinal (0xFFFF, id) as "#id", or a text.
    std::string textOrOrdinal() {
        // The first word decides the form. If it is not 0xFFFF it already belongs to the text, so
        // the position goes back before text() reads it again. A lone zero word gives an empty
        // string.
        const size_t start = at_;
        if (word() == 0xFFFF) return "#" + std::to_string(word());
        at_ = start;
        return text();
    }

private:
    // Moving to the end makes the following reads fail too, unless someone seeks back. ok_ stays
    // false even then, so one check after a series of reads is enough.
    uint16_t fail() {
        ok_ = false;
        at_ = bytes_.size();
        return 0;
    }
    const std::vector<uint8_t>& bytes_;
    size_t at_;
    bool ok_ = true;
};

// Walks the entries by their own sizes. A file that cannot be opened gives no bytes and so an
// empty list, which SetUp reports as a failure.
std::vector<CompiledResource> readCompiledResources(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<CompiledResource> out;
    Reader r(bytes);
    while (r.at() + 8 <= bytes.size()) {
        const size_t start = r.at();
        const uint32_t dataSize = r.dword(), headerSize = r.dword();
        CompiledResource res;
        res.type = r.textOrOrdinal();
        res.name = r.textOrOrdinal();
        // Checked before the copy below, which would otherwise run past the buffer. A damaged
        // entry ends the walk, and the entries before it are kept.
        if (!r.ok() || start + headerSize + dataSize > bytes.size()) break;
        const auto data = bytes.begin() + static_cast<std::ptrdiff_t>(start + headerSize);
        res.data.assign(data, data + dataSize);
        // The file opens with an empty entry.
        if (dataSize > 0) out.push_back(std::move(res));
        // Counted from the entry's start, since the header holds more fields after the name than
        // are read here. Sizes leave out the padding between entries: an entry at 0 with a 32-byte
        // header and 26 bytes of data ends at 58, and the next starts at 60.
        r.seek(start + headerSize + dataSize);
        r.align4();
    }
    return out;
}

// The type must match exactly, the name in any case, so "mcSetup" also finds "MCSETUP". The result
// points into the given vector and is valid only while that stays unchanged; null means no match.
const CompiledResource* findCompiled(const std::vector<CompiledResource>& all, const std::string& type,
                                     const std::string& name) {
    for (const CompiledResource& r : all)
        if (r.type == type && strcasecmp(r.name.c_str(), name.c_str()) == 0) return &r;
    return nullptr;
}

// The predefined classes a binary template names by atom.
std::string className(const std::string& field) {
    // Keys are decimal because textOrOrdinal prints ordinals that way: atom 0x80 arrives as
    // "#128". Any other field is returned as it is.
    static const std::map<std::string, std::string> atoms = {{"#128", "BUTTON"},  {"#129", "EDIT"},
                                                             {"#130", "STATIC"},  {"#131", "LISTBOX"},
                                                             {"#132", "SCROLLBAR"}, {"#133", "COMBOBOX"}};
    auto atom = atoms.find(field);
    return atom != atoms.end() ? atom->second : field;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return s;
}

class ModuleResources : public ::testing::Test {
protected:
    void SetUp() override {
        compiled = readCompiledResources(ORBICAST_COMPILED_RESOURCES);
        ASSERT_FALSE(compiled.empty()) << ORBICAST_COMPILED_RESOURCES;
        module = LoadLibraryA(kModule);
        ASSERT_NE(module, nullptr) << win32::lastLoaderError();
    }
    void TearDown() override {
        // TearDown also runs after a fatal failure in SetUp, when the module may not have been
        // loaded.
        if (module) FreeLibrary(module);
    }

    // The resource data is read as a DialogTemplate structure, not as the packed binary form the
    // compiled side has. Null means that the module has no such dialog.
    const DialogTemplate* standIn(const char* name) const {
        HRSRC found = FindResourceA(module, name, RT_DIALOG);
        return found ? static_cast<const DialogTemplate*>(LockResource(LoadResource(module, found))) : nullptr;
    }

    static constexpr const char* kModule = ORBICAST_PLUGIN_DIR "/Orbicast.dll";
    std::vector<CompiledResource> compiled;
    HMODULE module = nullptr;
};

TEST_F(ModuleResources, DialogsAreTheCompiledTemplatesFieldByField) {
    for (const char* name : {"mcSetup", "CHCHANGE"}) {
        SCOPED_TRACE(name);
        const DialogTemplate* ours = standIn(name);
        const CompiledResource* theirs = findCompiled(compiled, "#5", name);
        ASSERT_NE(ours, nullptr);
        ASSERT_NE(theirs, nullptr);

        // The reads below advance this reader even inside the expectations, so they must stay in
        // the template's field order. Dropping or moving one shifts every field after it.
        Reader r(theirs->data);
        const uint32_t style = r.dword();
        EXPECT_EQ(r.dword(), 0u) << "extended style";
        const uint16_t items = r.word();
        // Held until the caption and font have been read, so a mismatch there is reported first;
        // the declarators are evaluated left to right, as the fields are stored.
        const int x = r.shortValue(), y = r.shortValue(), cx = r.shortValue(), cy = r.shortValue();
        EXPECT_EQ(r.textOrOrdinal(), "") << "menu";
        EXPECT_EQ(r.textOrOrdinal(), "") << "window class";
        EXPECT_EQ(r.text(), ours->caption);
        // The binary form marks that a font follows; the stand-in holds it in fields.
        ASSERT_TRUE(style & DS_SETFONT);
        EXPECT_EQ(style & ~DS_SETFONT, ours->style);
        // Point size and font name are present only when the font flag is set, which is why its
        // absence ends the test above.
        EXPECT_EQ(r.word(), ours->pointSize);
        EXPECT_EQ(r.text(), ours->fontName);
        EXPECT_EQ(x, ours->x);
        EXPECT_EQ(y, ours->y);
        EXPECT_EQ(cx, ours->cx);
        EXPECT_EQ(cy, ours->cy);
        // Fatal, because the loop takes its bound from one side and reads items from both.
        ASSERT_EQ(items, ours->itemCount);

        for (int i = 0; i < ours->itemCount; ++i) {
            const DialogItemTemplate& item = ours->items[i];
            SCOPED_TRACE(item.text);
            // Items start on four-byte boundaries, while the texts before them have any length.
            r.align4();
            EXPECT_EQ(r.dword(), item.style);
            EXPECT_EQ(r.dword(), 0u) << "extended style";
            EXPECT_EQ(r.shortValue(), item.x);
            EXPECT_EQ(r.shortValue(), item.y);
            EXPECT_EQ(r.shortValue(), item.cx);
            EXPECT_EQ(r.shortValue(), item.cy);
            // The template stores 16 bits, so the cast lets an id of -1 match a stored 0xFFFF.
            EXPECT_EQ(r.word(), static_cast<uint16_t>(item.id));
            EXPECT_EQ(upper(className(r.textOrOrdinal())), upper(item.className));
            EXPECT_EQ(r.textOrOrdinal(), item.text);
            // A nonzero count would mean extra bytes that this loop does not skip, and the next
            // item would be misread.
            EXPECT_EQ(r.word(), 0u) << "creation data";
        }
        // Both checks are needed: a failed read also leaves the position at the end, so the
        // position alone could not tell a short template from one read exactly.
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.at(), theirs->data.size());
    }
}

// One node of a version block: key, value and children.
struct VersionNode {
    std::string key;
    std::vector<uint8_t> value;  // as stored: text nodes hold UTF-16
    bool isText = false;
    std::vector<VersionNode> children;
};

// Reads the node at an offset into the whole block and calls itself for the children. Offsets stay
// relative to the block, so alignment is the same at any depth.
VersionNode readVersionNode(const std::vector<uint8_t>& bytes, size_t at) {
    Reader r(bytes, at);
    const uint16_t length = r.word(), valueLength = r.word(), type = r.word();
    VersionNode node;
    node.key = r.text();
    node.isText = type == 1;
    r.align4();
    // Text nodes count their value in 16-bit units, others in bytes: a length of 4 means 8 bytes
    // for text and 4 otherwise.
    const size_t valueBytes = node.isText ? valueLength * 2u : valueLength;
    if (r.ok() && r.at() + valueBytes <= bytes.size()) {
        const auto value = bytes.begin() + static_cast<std::ptrdiff_t>(r.at());
        node.value.assign(value, value + static_cast<std::ptrdiff_t>(valueBytes));
    }
    r.seek(r.at() + valueBytes);
    r.align4();
    const size_t end = at + length;
    // A child needs at least its three header words, 6 bytes, inside this node, and the node
    // itself must end within the block.
    while (r.ok() && r.at() + 6 <= end && end <= bytes.size()) {
        const size_t child = r.at();
        Reader peek(bytes, child);
        const uint16_t childLength = peek.word();
        // A zero length would leave the position where it is and the loop would never end.
        if (childLength == 0) break;
        node.children.push_back(readVersionNode(bytes, child));
        r.seek(child + childLength);
        r.align4();
    }
    return node;
}

// Stops at the first zero unit or at the end of the value, so a stored terminator does not become
// part of the text.
std::string textValue(const VersionNode& node) {
    std::string out;
    for (size_t i = 0; i + 1 < node.value.size() && (node.value[i] | node.value[i + 1]) != 0; i += 2)
        out += static_cast<char>(node.value[i]);
    return out;
}

TEST_F(ModuleResources, VersionInformationIsTheCompiledOne) {
    const CompiledResource* theirs = findCompiled(compiled, "#16", "#1");
    ASSERT_NE(theirs, nullptr);
    const VersionNode root = readVersionNode(theirs->data, 0);
    ASSERT_EQ(root.key, "VS_VERSION_INFO");
    // Fatal, since the copy below takes exactly this many bytes from the value.
    ASSERT_EQ(root.value.size(), sizeof(VS_FIXEDFILEINFO));
    VS_FIXEDFILEINFO compiledFixed;
    std::memcpy(&compiledFixed, root.value.data(), sizeof compiledFixed);

    DWORD handle = 1;
    const DWORD size = GetFileVersionInfoSizeA(kModule, &handle);
    ASSERT_GT(size, 0u);
    std::vector<uint8_t> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(kModule, 0, size, block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The root query returns a pointer into block, so block has to stay alive and unchanged while
    // fixed is used.
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<LPVOID*>(&fixed), &length));
    EXPECT_EQ(fixed->dwSignature, compiledFixed.dwSignature);
    EXPECT_EQ(fixed->dwStrucVersion, compiledFixed.dwStrucVersion);
    EXPECT_EQ(fixed->dwFileVersionMS, compiledFixed.dwFileVersionMS);
    EXPECT_EQ(fixed->dwFileVersionLS, compiledFixed.dwFileVersionLS);
    EXPECT_EQ(fixed->dwProductVersionMS, compiledFixed.dwProductVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, compiledFixed.dwProductVersionLS);
    EXPECT_EQ(fixed->dwFileFlagsMask, compiledFixed.dwFileFlagsMask);
    EXPECT_EQ(fixed->dwFileFlags, compiledFixed.dwFileFlags);
    EXPECT_EQ(fixed->dwFileOS, compiledFixed.dwFileOS);
    EXPECT_EQ(fixed->dwFileType, compiledFixed.dwFileType);
    EXPECT_EQ(fixed->dwFileSubtype, compiledFixed.dwFileSubtype);

    size_t tables = 0, translations = 0;
    for (const VersionNode& info : root.children) {
        if (info.key == "VarFileInfo") {
            for (const VersionNode& var : info.children) {
                ASSERT_EQ(var.key, "Translation");
                WORD* pair = nullptr;
                ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation",
                                           reinterpret_cast<LPVOID*>(&pair), &length));
                ASSERT_EQ(var.value.size(), 4u);
                // The compiled value is still raw little-endian bytes: 09 04 makes 0x0409.
                EXPECT_EQ(pair[0], var.value[0] | var.value[1] << 8);
                EXPECT_EQ(pair[1], var.value[2] | var.value[3] << 8);
                ++translations;
            }
            continue;
        }
        ASSERT_EQ(info.key, "StringFileInfo");
        for (const VersionNode& table : info.children) {
            ++tables;
            for (const VersionNode& entry : table.children) {
                // The compiled tree supplies the table and entry keys, so each of its strings must
                // be found in the module under the same path.
                const std::string query = "\\StringFileInfo\\" + table.key + "\\" + entry.key;
                char* value = nullptr;
                ASSERT_TRUE(VerQueryValueA(block.data(), query.c_str(), reinterpret_cast<LPVOID*>(&value), &length))
                    << query;
                EXPECT_EQ(std::string(value), textValue(entry)) << query;
            }
        }
    }
    // Without these counts a compiled tree that had no children would pass with nothing compared.
    EXPECT_EQ(tables, 1u);
    EXPECT_EQ(translations, 1u);
}

}  // namespace
