/*
 * Copies and frees media types, whose format block and pUnk reference belong to the structure that
 * holds them. The free functions do the work for plain AM_MEDIA_TYPE structures, and CMediaType
 * calls them from its constructors, assignments and destructor. Both sides use the CoTaskMem
 * allocator, so a block made by one can be freed by the other. Code that replaces a format block
 * must free the old one first, and code that copies a type must end with its own block and its own
 * reference.
 */
#include "dshow/mtype.h"

#include <cstring>

void FreeMediaType(AM_MEDIA_TYPE& mt) {
    // Both fields are cleared after the free, so calling this twice on one structure is harmless.
    if (mt.cbFormat != 0 || mt.pbFormat != nullptr) {
        CoTaskMemFree(mt.pbFormat);
        mt.cbFormat = 0;
        mt.pbFormat = nullptr;
    }
    if (mt.pUnk != nullptr) {
        mt.pUnk->Release();
        mt.pUnk = nullptr;
    }
}

void DeleteMediaType(AM_MEDIA_TYPE* pmt) {
    if (pmt == nullptr) return;
    FreeMediaType(*pmt);
    CoTaskMemFree(pmt);
}

// The plain assignment first copies the source's pointers too; the lines after it replace pbFormat
// with a block of the target's own and count the shared pUnk.
HRESULT CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource) {
    *pmtTarget = *pmtSource;
    if (pmtSource->cbFormat != 0 && pmtSource->pbFormat != nullptr) {
        pmtTarget->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(pmtSource->cbFormat));
        if (pmtTarget->pbFormat == nullptr) {
            pmtTarget->cbFormat = 0;
            // No reference was taken yet, so leaving the pointer would make a later FreeMediaType
            // release one that the source owns.
            pmtTarget->pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        std::memcpy(pmtTarget->pbFormat, pmtSource->pbFormat, pmtSource->cbFormat);
    } else {
        pmtTarget->cbFormat = 0;
        pmtTarget->pbFormat = nullptr;
    }
    if (pmtTarget->pUnk != nullptr) pmtTarget->pUnk->AddRef();
    return S_OK;
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* pSrc) {
    auto* pmt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (pmt == nullptr) return nullptr;
    if (FAILED(CopyMediaType(pmt, pSrc))) {
        // Freeing the structure alone is enough, as a failed copy leaves nothing attached to it.
        CoTaskMemFree(pmt);
        return nullptr;
    }
    return pmt;
}

CMediaType::CMediaType() { InitMediaType(); }

CMediaType::CMediaType(const GUID* type) {
    InitMediaType();
    majortype = *type;
}

CMediaType::CMediaType(const AM_MEDIA_TYPE& rt) {
    InitMediaType();
    CopyMediaType(this, &rt);
}

CMediaType::CMediaType(const CMediaType& rt) : AM_MEDIA_TYPE() {
    InitMediaType();
    CopyMediaType(this, &rt);
}

CMediaType::~CMediaType() { FreeMediaType(*this); }

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& rt) {
    // Self-assignment would otherwise free the format block before copying it.
    if (&rt != this) {
        FreeMediaType(*this);
        CopyMediaType(this, &rt);
    }
    return *this;
}

// The cast selects the other overload; without it the operator would call itself without end.
CMediaType& CMediaType::operator=(const CMediaType& rt) { return *this = static_cast<const AM_MEDIA_TYPE&>(rt); }

// Sample size, the fixed-size and compression flags and pUnk take no part in the comparison.
bool CMediaType::operator==(const CMediaType& rt) const {
    return majortype == rt.majortype && subtype == rt.subtype && formattype == rt.formattype &&
           cbFormat == rt.cbFormat && (cbFormat == 0 || std::memcmp(pbFormat, rt.pbFormat, cbFormat) == 0);
}

void CMediaType::SetSampleSize(ULONG sz) {
    if (sz == 0) {
        SetVariableSize();
    } else {
        bFixedSizeSamples = TRUE;
        lSampleSize = sz;
    }
}

BYTE* CMediaType::AllocFormatBuffer(ULONG length) {
    ResetFormatBuffer();
    pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(length));
    if (pbFormat == nullptr) return nullptr;
    std::memset(pbFormat, 0, length);
    cbFormat = length;
    return pbFormat;
}

// The old block is freed before the copy, so pFormat must not point into this object's own format.
BOOL CMediaType::SetFormat(const BYTE* pFormat, ULONG length) {
    if (AllocFormatBuffer(length) == nullptr) return FALSE;
    std::memcpy(pbFormat, pFormat, length);
    return TRUE;
}

void CMediaType::ResetFormatBuffer() {
    if (pbFormat != nullptr) CoTaskMemFree(pbFormat);
    pbFormat = nullptr;
    cbFormat = 0;
}

BOOL CMediaType::MatchesPartial(const CMediaType* ppartial) const {
    if (ppartial->majortype != GUID_NULL && majortype != ppartial->majortype) return FALSE;
    if (ppartial->subtype != GUID_NULL && subtype != ppartial->subtype) return FALSE;
    // The format block is compared only when the partial type names a format type.
    if (ppartial->formattype != GUID_NULL) {
        if (formattype != ppartial->formattype || cbFormat != ppartial->cbFormat) return FALSE;
        if (cbFormat != 0 && std::memcmp(pbFormat, ppartial->pbFormat, cbFormat) != 0) return FALSE;
    }
    return TRUE;
}

BOOL CMediaType::IsPartiallySpecified() const {
    return majortype == GUID_NULL || subtype == GUID_NULL || formattype == GUID_NULL;
}

// Overwrites the pointers without freeing them, so it is meant for an object that owns nothing
// yet.
void CMediaType::InitMediaType() {
    std::memset(static_cast<AM_MEDIA_TYPE*>(this), 0, sizeof(AM_MEDIA_TYPE));
    lSampleSize = 1;
    bFixedSizeSamples = TRUE;
}
