// The library through COM, as an application and the registration tool use it.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "filter_fixture.h"
#include "host_runner.h"
#include "win32/module.h"

namespace {

const std::string kClient = ORBICAST_CLIENT_DIR;
// Must stay below kClient: within one source file these strings are constructed in the order of
// their definitions.
const std::string kLibrary = kClient + "/Orvelsrc.so";

// A file that cannot be opened gives an empty string, not an error, so a search for absent text
// also succeeds when the registry file does not exist.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test an empty directory with its own registry file, so registrations neither leak
// between tests nor depend on what the machine has registered.
class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/orvel-registry-XXXXXX";
        dir = mkdtemp(pattern);
        registry = dir + "/registry.reg";
        // Set in this process too, because the tests call CoCreateInstance directly and must look
        // in the same registry file as the tools started by tool().
        setenv("WIN32_REGISTRY_FILE", registry.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("WIN32_REGISTRY_FILE");
        std::string ignored;
        testsupport::runCommand("rm -rf '" + dir + "'", &ignored);
    }
    // Runs a program from the client directory and returns its exit status; args starts with the
    // program's name. The variable is put in front of the shell command, so the child gets the
    // same registry file.
    int tool(const std::string& args, std::string* output) {
        return testsupport::runCommand("WIN32_REGISTRY_FILE='" + registry + "' " + kClient + "/" + args, output);
    }
    std::string dir, registry;
};

TEST_F(RegistrationTest, RegsvrWritesTheEntriesThatCoCreateInstanceFollowsAndRemovesThem) {
    std::string output;
    ASSERT_EQ(tool("regsvr " + kLibrary, &output), 0) << output;
    EXPECT_NE(output.find("registered"), std::string::npos) << output;
    const std::string text = fileText(registry);
    // Each text spans a key line and the values right below it, so the order of the values matters
    // as well as their presence. The Instance entry is matched from the middle of its key, which
    // leaves the category above it open.
    for (const std::string& expected : {
             std::string("[HKEY_CLASSES_ROOT\\CLSID\\{FB5803B5-135C-49D1-85A0-C801A54BF354}]\n@=\"Orvel MPEG-2\"\n"),
             std::string("[HKEY_CLASSES_ROOT\\CLSID\\{FB5803B5-135C-49D1-85A0-C801A54BF354}\\InprocServer32]\n@=\"" +
                         kLibrary + "\"\n\"ThreadingModel\"=\"Both\"\n"),
             std::string("\\Instance\\{FB5803B5-135C-49D1-85A0-C801A54BF354}]\n\"FriendlyName\"=\"Orvel MPEG-2\"\n"),
             std::string("\"Merit\"=dword:00200000\n"),
         })
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin\n" << text;

    IBaseFilter* filter = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_UdpPsSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&filter)),
              S_OK);
    IUdpSourceConfig* config = nullptr;
    EXPECT_EQ(filter->QueryInterface(IID_IUdpSourceConfig, reinterpret_cast<void**>(&config)), S_OK);
    // Port 0 being refused shows that the pointer reaches the filter's own code and is not merely
    // non-null.
    EXPECT_EQ(config->SetAddress(0, 0), E_INVALIDARG);
    config->Release();
    filter->Release();

    ASSERT_EQ(tool("regsvr -u " + kLibrary, &output), 0) << output;
    EXPECT_EQ(fileText(registry).find("FB5803B5"), std::string::npos) << fileText(registry);
    EXPECT_EQ(CoCreateInstance(CLSID_UdpPsSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&filter)),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(tool("regsvr -u " + kLibrary, &output), 0) << "unregistering twice is not an error: " << output;
    EXPECT_NE(tool("regsvr /nonexistent/Orvelsrc.so", &output), 0);
}

TEST_F(RegistrationTest, OrvelPlaySaysWhatWentWrong) {
    std::string output;
    // Nothing is registered yet in this test's registry file, so the player fails at creating the
    // filter, with status 3. The later cases need the registration that follows.
    EXPECT_EQ(tool("orvel-play --seconds 1", &output), 3) << output;
    EXPECT_NE(output.find("not registered"), std::string::npos) << output;
    EXPECT_NE(output.find("regsvr"), std::string::npos) << output;
    ASSERT_EQ(tool("regsvr " + kLibrary, &output), 0) << output;

    // A port held by a program that does not share it.
    const int taken = testsupport::freeUdpPort();
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    SOCKET holder = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(taken));
    // No sharing option is set on the socket, so the port stays exclusively held until
    // closesocket. The socket therefore has to outlive the loop.
    ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    const int quiet = testsupport::freeUdpPort();
    struct Case {
        std::string args;
        int status;
        const char* says;
    };
    // The exit status tells the failures apart: 4 for a port in use, 5 for a second without data,
    // and 1 for arguments that cannot be used.
    const Case cases[] = {
        {"--source port:" + std::to_string(taken) + " --seconds 1", 4, "is taken"},
        {"--source port:" + std::to_string(quiet) + " --seconds 1", 5, "nothing arrived"},
        {"--source udp:5000 --seconds 1", 1, "holds no \"port:\""},
        {"--seconds zero", 1, "positive number"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tool("orvel-play " + c.args, &output), c.status) << c.args << "\n" << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << c.args << "\n" << output;
    }
    closesocket(holder);
    WSACleanup();
}

// Calls the exports directly, so it needs no registry and does not use the fixture.
TEST(ExportsTest, TheClassObjectAndTheUnloadAnswer) {
    HMODULE module = LoadLibraryA(kLibrary.c_str());
    ASSERT_NE(module, nullptr) << win32::lastLoaderError();
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
    auto canUnload = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(module, "DllCanUnloadNow"));
    ASSERT_NE(getClassObject, nullptr);
    ASSERT_NE(canUnload, nullptr);
    for (const char* name : {"DllRegisterServer", "DllUnregisterServer", "DllMain"})
        EXPECT_NE(GetProcAddress(module, name), nullptr) << name;

    void* out = nullptr;
    // The class is checked apart from the interface: an unknown class gives
    // CLASS_E_CLASSNOTAVAILABLE, a known class with an unsupported interface gives E_NOINTERFACE.
    // The S_OK from canUnload afterwards shows that neither refusal left an object behind.
    EXPECT_EQ(getClassObject(CLSID_FilterGraph, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(getClassObject(CLSID_UdpPsSource, IID_IPersist, &out), E_NOINTERFACE);
    EXPECT_EQ(canUnload(), S_OK);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(getClassObject(CLSID_UdpPsSource, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(canUnload(), S_FALSE) << "a class factory is alive";
    // The factory merely serves as a non-null outer object. COM lets an aggregating caller ask for
    // IUnknown alone, so the request for IID_IBaseFilter is refused.
    IUnknown* outer = reinterpret_cast<IUnknown*>(factory);
    EXPECT_EQ(factory->CreateInstance(outer, IID_IBaseFilter, &out), CLASS_E_NOAGGREGATION);
    IBaseFilter* filter = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)), S_OK);
    // Released before the filter, so that the next S_FALSE can come from the filter alone.
    factory->Release();
    EXPECT_EQ(canUnload(), S_FALSE) << "a filter is alive";
    filter->Release();
    EXPECT_EQ(canUnload(), S_OK);

    char path[4096];
    GetModuleFileNameA(module, path, sizeof path);
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &handle);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, block.data()));
    // VerQueryValueA returns a pointer into block, so block has to stay alive and unchanged while
    // text is compared.
    for (auto [key, value] : {std::pair{"FileDescription", "MPEG2 utils"}, std::pair{"OLESelfRegister", "AM20"},
                              std::pair{"OriginalFilename", "Orvelsrc.dll"}, std::pair{"FileVersion", "1.00"}}) {
        void* text = nullptr;
        UINT length = 0;
        ASSERT_TRUE(
            VerQueryValueA(block.data(), (std::string("\\StringFileInfo\\040904E4\\") + key).c_str(), &text, &length))
            << key;
        EXPECT_STREQ(static_cast<const char*>(text), value);
    }
    FreeLibrary(module);
}

}  // namespace
