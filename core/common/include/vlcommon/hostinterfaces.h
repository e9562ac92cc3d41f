// Interfaces of the host object (CLSID_FPHost, vlcommon/nametranslator.h) and of the
// components it aggregates. A component never creates another: it creates the host
// object and asks it for the interface it needs.
//
// Blobs are CRYPTOAPI_BLOB {length, bytes}; output blobs and strings are CoTaskMem memory
// owned by the caller; a blob of length 0 has a null pointer.
//
// The host key handle (VL_HOST_KEY) is the host's OpenSSL key object (EVP_PKEY) and is
// usable only inside the host process: a caller that keeps it takes its own reference
// with EVP_PKEY_up_ref and drops exactly that one with EVP_PKEY_free.
#pragma once
#include "vlcommon/cryptblob.h"
#include "vlcommon/nametranslator.h"
#include "vlplatform/com.h"

struct evp_pkey_st;
using VL_HOST_KEY = evp_pkey_st*;

// Bit 0 of VL_HOST_INFO::dwFlags: the platform family the callers test for.
constexpr DWORD VL_HOST_FLAG_NT_PLATFORM = 0x1;

struct VL_HOST_INFO {
  DWORD dwFlags;
  GUID hostId;              // HostId
  CRYPTOAPI_BLOB publicKey; // as IVLSecurity::GetPublicKey returns it
  WCHAR* computerName;      // NetBIOS-style computer name
};

struct VL_HOST_VERSION {
  WCHAR* version;  // "%d.%d.%d"
  WCHAR* build;    // "%d"
};

struct VL_COMPONENT_INFO {
  CLSID clsid;
  WCHAR module[260];  // cut to 259 characters
  WCHAR name[64];     // cut to 63 characters
  HRESULT loadResult;
};

struct Ivlhostproc : IUnknown {
  VL_INTERFACE_ID("A8958D8E-0A62-4E01-826A-EAF689B35FA5");
  virtual HRESULT GetInfo(VL_HOST_INFO* info) = 0;
  virtual HRESULT GetVersion(VL_HOST_VERSION* version) = 0;

 protected:
  ~Ivlhostproc() = default;
};

struct ICIComponentManager2 : IUnknown {
  VL_INTERFACE_ID("7C4626F0-749F-4791-83E1-D6290098638D");
  // A new instance of a regular component on every call; 0x80070002 when not registered.
  virtual HRESULT GetComponent(REFCLSID clsid, IUnknown** component) = 0;
  // One CoTaskMem array of the regular components.
  virtual HRESULT EnumComponents(VL_COMPONENT_INFO** components, DWORD* count) = 0;

 protected:
  ~ICIComponentManager2() = default;
};

// Init and Term of every component that answers it (and of the host itself).
struct IVLComponentInit : IUnknown {
  VL_INTERFACE_ID("26AD8067-BEC2-4AAB-92A9-53467512EA38");
  virtual HRESULT Init() = 0;
  virtual HRESULT Term() = 0;

 protected:
  ~IVLComponentInit() = default;
};

// Objects handed to client processes, cut off when the host stops. No reference is held.
struct IVLRemoteObjectsStorage : IUnknown {
  VL_INTERFACE_ID("56C91361-201D-475D-9916-EACE3EAA2B53");
  virtual HRESULT AddRemoteObject(IUnknown* object) = 0;
  virtual HRESULT RemoveRemoteObject(IUnknown* object) = 0;
  virtual HRESULT DisconnectRemoteObjects() = 0;

 protected:
  ~IVLRemoteObjectsStorage() = default;
};

struct IVLSecurity : IUnknown {
  VL_INTERFACE_ID("3A0B83EE-4E28-4A89-BF9A-05294C142F8C");
  // The host key handle; stays owned by the host (see above).
  virtual HRESULT GetContext(VL_HOST_KEY* context) = 0;
  // DER SubjectPublicKeyInfo of the host key; S_FALSE on success.
  virtual HRESULT GetPublicKey(CRYPTOAPI_BLOB* publicKey) = 0;

 protected:
  ~IVLSecurity() = default;
};

// A signed envelope that binds a caller's data and identifier to this host.
struct IVLExportImport : IUnknown {
  VL_INTERFACE_ID("D55D19DD-B7AE-498E-8DCA-A639C1399383");
  virtual HRESULT Export(const GUID* id, const CRYPTOAPI_BLOB* data, CRYPTOAPI_BLOB* envelope) = 0;
  // Checks the signature with this host's key; outputs may be null.
  virtual HRESULT Import(const CRYPTOAPI_BLOB* envelope, CRYPTOAPI_BLOB* data, GUID* id, GUID* hostId) = 0;
  // S_OK when the signature verifies with publicKey (empty: this host's key); a
  // negative result otherwise (NTE_BAD_SIGNATURE for a signature that does not match).
  virtual HRESULT Verify(const CRYPTOAPI_BLOB* envelope, const CRYPTOAPI_BLOB* publicKey) = 0;

 protected:
  ~IVLExportImport() = default;
};

// The client API's RPC server, a system component of the host (CVLRpcHost).
struct IVLRpcListener : IUnknown {
  VL_INTERFACE_ID("1EFC77E5-B415-4DD7-B1D1-72E119ADF2AD");
  // Registers the endpoint and starts listening without waiting.
  virtual HRESULT StartListening() = 0;
  // Stops listening, waits for the calls in progress, unregisters.
  virtual HRESULT Stop() = 0;
  // Stops listening only.
  virtual HRESULT StopListening() = 0;
  // Waits for the calls in progress, then unregisters the interface and the endpoint.
  virtual HRESULT WaitAndUnregister() = 0;

 protected:
  ~IVLRpcListener() = default;
};

inline constexpr CLSID CLSID_VLRpcHost = vl::GuidLiteral("5855B36D-F318-4230-B3E4-C7B732AC3B0C");
