// CMediaType and the media-type helpers. Format blocks come from CoTaskMemAlloc.
#pragma once

#include "dshow/strmif.h"

// Frees the format block and the pUnk reference; the structure itself stays.
void FreeMediaType(AM_MEDIA_TYPE& mt);
// FreeMediaType, then CoTaskMemFree of the structure.
void DeleteMediaType(AM_MEDIA_TYPE* pmt);
// A deep copy into target (which holds nothing to free); E_OUTOFMEMORY leaves it empty.
HRESULT CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource);
// A new deep copy from CoTaskMemAlloc, or NULL.
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* pSrc);

class CMediaType : public AM_MEDIA_TYPE {
public:
    // The defaults: no major type, subtype or format type (GUID_NULL), no format block,
    // fixed-size samples of 1 byte.
    CMediaType();
    explicit CMediaType(const GUID* majortype);
    CMediaType(const AM_MEDIA_TYPE& rt);
    CMediaType(const CMediaType& rt);
    ~CMediaType();
    CMediaType& operator=(const AM_MEDIA_TYPE& rt);
    CMediaType& operator=(const CMediaType& rt);
    bool operator==(const CMediaType& rt) const;
    bool operator!=(const CMediaType& rt) const { return !(*this == rt); }

    void SetType(const GUID* ptype) { majortype = *ptype; }
    void SetSubtype(const GUID* ptype) { subtype = *ptype; }
    void SetFormatType(const GUID* pformattype) { formattype = *pformattype; }
    void SetTemporalCompression(BOOL bCompressed) { bTemporalCompression = bCompressed; }
    void SetSampleSize(ULONG sz);
    void SetVariableSize() { bFixedSizeSamples = FALSE; }
    // A new zeroed format block of length bytes (the old one is freed); NULL on failure.
    BYTE* AllocFormatBuffer(ULONG length);
    BOOL SetFormat(const BYTE* pFormat, ULONG length);
    void ResetFormatBuffer();
    const GUID* Type() const { return &majortype; }
    const GUID* Subtype() const { return &subtype; }
    const GUID* FormatType() const { return &formattype; }
    BYTE* Format() const { return pbFormat; }
    ULONG FormatLength() const { return cbFormat; }
    // Matches when every field the partial type sets (not GUID_NULL) is equal.
    BOOL MatchesPartial(const CMediaType* ppartial) const;
    BOOL IsPartiallySpecified() const;
    void InitMediaType();
    BOOL IsValid() const { return majortype != GUID_NULL; }
};
