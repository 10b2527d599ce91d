// CPersistStream: IPersistStream over a version header and the object's own fields.
//
// The stream holds the software version as 12 UTF-16 characters ("%011d " with leading
// zeros), then what WriteToStream writes. The class implements no IUnknown of its own:
// the object it is mixed into declares it.
#pragma once

#include "dshow/combase.h"

class CPersistStream : public IPersistStream {
public:
    CPersistStream(IUnknown* punk, HRESULT* phr);
    virtual ~CPersistStream() = default;

    // S_OK while a Save without clearing left the flag set, else S_FALSE.
    STDMETHODIMP IsDirty() override;
    // Reads the header (VFW_E_INVALID_FILE_FORMAT when it is not a number followed by
    // a NUL, blank, tab, CR or LF, or when the stream ends inside it), keeps it as the
    // file version, then ReadFromStream.
    STDMETHODIMP Load(LPSTREAM pStm) override;
    // The header of GetSoftwareVersion, then WriteToStream; dirty becomes !fClearDirty.
    STDMETHODIMP Save(LPSTREAM pStm, BOOL fClearDirty) override;
    // 24 header bytes plus SizeMax.
    STDMETHODIMP GetSizeMax(ULARGE_INTEGER* pcbSize) override;

    virtual DWORD GetSoftwareVersion() { return 0; }
    virtual int SizeMax() { return 0; }
    virtual HRESULT WriteToStream(IStream*) { return S_OK; }
    virtual HRESULT ReadFromStream(IStream*) { return S_OK; }

    DWORD FileVersion() const { return mPS_dwFileVersion; }

protected:
    BOOL mPS_fDirty = FALSE;
    DWORD mPS_dwFileVersion = 0;

    static HRESULT WriteInt(IStream* pIStream, int n);
    static int ReadInt(IStream* pIStream, HRESULT& hr);
};

// The byte count the header takes.
constexpr int kPersistHeaderBytes = 12 * 2;
