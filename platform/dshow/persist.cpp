/*
 * Saves and loads an object as a version number in text followed by the fields its overrides
 * write. Save and Load are mirror images: WriteInt and ReadInt handle the header, then
 * WriteToStream and ReadFromStream continue at the position where the header ended. An error in
 * either step is returned at once.
 */
#include "dshow/persist.h"

#include <cstdio>

CPersistStream::CPersistStream(IUnknown*, HRESULT*) {}

STDMETHODIMP CPersistStream::IsDirty() { return mPS_fDirty ? S_OK : S_FALSE; }

STDMETHODIMP CPersistStream::Load(LPSTREAM pStm) {
    if (pStm == nullptr) return E_POINTER;
    HRESULT hr = S_OK;
    int version = ReadInt(pStm, hr);
    if (FAILED(hr)) return hr;
    // Stored before ReadFromStream, so an override can choose the layout by FileVersion().
    mPS_dwFileVersion = static_cast<DWORD>(version);
    return ReadFromStream(pStm);
}

STDMETHODIMP CPersistStream::Save(LPSTREAM pStm, BOOL fClearDirty) {
    if (pStm == nullptr) return E_POINTER;
    HRESULT hr = WriteInt(pStm, static_cast<int>(GetSoftwareVersion()));
    if (FAILED(hr)) return hr;
    hr = WriteToStream(pStm);
    if (FAILED(hr)) return hr;
    // Reached only when everything was written; a failed save leaves the flag as it was.
    mPS_fDirty = !fClearDirty;
    return S_OK;
}

STDMETHODIMP CPersistStream::GetSizeMax(ULARGE_INTEGER* pcbSize) {
    if (pcbSize == nullptr) return E_POINTER;
    pcbSize->QuadPart = static_cast<ULONGLONG>(kPersistHeaderBytes + SizeMax());
    return S_OK;
}

HRESULT CPersistStream::WriteInt(IStream* pIStream, int n) {
    char text[32];
    // Eleven places, sign included, and a blank: 5 becomes "00000000005 ", 12 characters with no
    // NUL written.
    std::snprintf(text, sizeof text, "%011d ", n);
    WCHAR wide[12];
    for (int i = 0; i < 12; ++i) wide[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
    return pIStream->Write(wide, sizeof wide, nullptr);
}

int CPersistStream::ReadInt(IStream* pIStream, HRESULT& hr) {
    auto next = [&](WCHAR* c) {
        ULONG got = 0;
        hr = pIStream->Read(c, sizeof *c, &got);
        if (SUCCEEDED(hr) && got != sizeof *c) hr = VFW_E_INVALID_FILE_FORMAT;  // the stream ended in the header
        return SUCCEEDED(hr);
    };
    WCHAR c = 0;
    if (!next(&c)) return 0;
    int sign = 1;
    if (c == u'-') {
        sign = -1;
        if (!next(&c)) return 0;
    }
    unsigned n = 0;
    for (;;) {
        if (c >= u'0' && c <= u'9') {
            n = n * 10 + static_cast<unsigned>(c - u'0');
        } else if (c == 0 || c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') {
            break;
        } else {
            hr = VFW_E_INVALID_FILE_FORMAT;
            return 0;
        }
        // The separator is consumed too, which leaves the stream at the first byte of the object's
        // fields.
        if (!next(&c)) return 0;
    }
    hr = S_OK;
    return static_cast<int>(n) * sign;
}
