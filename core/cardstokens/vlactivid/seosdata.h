// The Seos exchange record that the HID card provider and vlactivid pass in a DATA_BLOB,
// and the value vlactivid keeps in the binary credential of a card's Static container.
//
// Exchange record: SEQUENCE OF ANY { INTEGER version, BMPString reader, BMPString user,
// BMPString domain, BMPString code, OCTET STRING card ID, OCTET STRING user record }.
// Card data value: SEQUENCE OF ANY { OCTET STRING card ID, OCTET STRING user record }.
// Both readers take what decodes and leave the rest at its fresh value; neither fails.
#pragma once
#include <cstdint>

#include "vlcommon/cryptblob.h"
#include "vlplatform/types.h"

constexpr BYTE VLCAI_VER = 1;
constexpr const char16_t* VL_SC_CONTAINER = u"Veltrane";
constexpr int kSeosStaticContainer = 3;
constexpr int kSeosBinaryCredential = 1;
constexpr DWORD kSeosCardIdBytes = 8;

struct SeosData {
  SeosData() = default;
  ~SeosData();
  SeosData(const SeosData&) = delete;
  SeosData& operator=(const SeosData&) = delete;

  BYTE m_bVersion = VLCAI_VER;
  WCHAR* m_bsCardReader = nullptr;  // heap strings (VlHeapStrDup); null: none
  WCHAR* m_bsUser = nullptr;
  WCHAR* m_bsDomain = nullptr;
  WCHAR* m_bsCode = nullptr;  // wiped when freed
  CHeapBlob m_dbCardID;
  CHeapBlob m_dbUserRecord;

  // Fills the record from an exchange record (a private copy of the bytes is decoded;
  // null or empty input leaves the fresh values).
  void Read(const CRYPTOAPI_BLOB* in);
  // The exchange record of all seven items into out (replaced). Throws the encoding's
  // COM error.
  void Write(CHeapBlob& out) const;

  // The card data value of m_dbCardID and m_dbUserRecord into out (replaced).
  void WriteCardValue(CHeapBlob& out) const;
  // Replaces card ID and user record with the card data value's items (missing: empty).
  void ReadCardValue(const BYTE* p, DWORD cb);

  // True when the card ID is absent: empty, or every byte zero.
  bool CardIdMissing() const;
  // A new card ID of 8 random bytes.
  void GenerateCardId();

  void FreeCode() noexcept;
  void SetCode(const WCHAR* code, size_t len);
};
