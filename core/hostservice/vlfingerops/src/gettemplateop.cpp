/*
 * Finishes a get-template operation once the device reports a transferred fingerprint.
 * HandleDeviceEvents holds the object lock, lets the base class handle the event first, and then
 * turns the captured m_sample into the form that m_requestedType asks for. A verify request stores
 * the sample as a credential and sends back its handle; image and all-purpose requests send the
 * sample's bytes or its encoding. WSQ requests send an already compressed sample as is, or
 * compress each image of a multi-finger sample first. Every path that answers ends in
 * SendCompletion, which sends a completed flag and one result parameter to the client.
 */
#include "gettemplateop.h"

#include <vector>

#include "hostservices.h"
#include "samplelayout.h"
#include "vlcommon/trace.h"
#include "vlinterfaces/storage.h"
#include "wsqcompression.h"

namespace vlfingerops {

namespace {

// Encodes the sample and places the encoded bytes in the variant as a blob.
void EncodeSample(const CVLFPSample& sample, CVLVariant& out) {
  CHeapBlob enc;
  sample.Encode(enc);
  out.SetBlob(enc.cbData, enc.pbData);
}

}  // namespace

// Two parameters go to the client, a completed flag of 1 and then the value under id; any
// successful send is reported as S_OK.
HRESULT CVLGetTemplateOp::SendCompletion(const GUID& devUID, ULONG id, CVLVariant&& value) {
  VL_EVPARAM result[2];
  result[0].EvParamID = PRMID_COMPLETED;
  result[0].EvValue.SetLong(1);
  result[1].EvParamID = id;
  result[1].EvValue = std::move(value);
  HRESULT hr = SendResultToClient(devUID, 2, result);
  VL_TRACE_SCOPE("CVLGetTemplateOp::SendCompletion");
  _vlScope.Trace(0, "operation finished");
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CVLGetTemplateOp::StoreCredential(const GUID& devUID) {
  VL_TRACE_SCOPE("CVLGetTemplateOp::StoreCredential");
  CHeapBlob encoded;
  // The sample's own type, not the requested one, chooses the stored form.
  switch (m_sample.SampleType) {
    case VL_SAMPLE_TYPE_VERIFY:
    case VL_SAMPLE_TYPE_ALL_PURPOSE:
    case VL_SAMPLE_TYPE_FTRS_MULTI_FINGERS: {
      CVLCredential credential;
      // Multi-finger feature sets are stored as an array credential, and the other types as a
      // single feature set.
      credential.dwCredentialType = m_sample.SampleType == VL_SAMPLE_TYPE_FTRS_MULTI_FINGERS
                                        ? VL_CREDENTIAL_FEATURE_SET_ARRAY
                                        : VL_CREDENTIAL_FEATURE_SET;
      credential.SetSecret(m_sample.Data.cbData, m_sample.Data.pbData);
      credential.Encode(encoded);
      break;  // the credential's destructor wipes its secret
    }
    // This sample type is stored as its raw bytes, with no credential wrapper.
    case 7:
      encoded.Set(m_sample.Data.cbData, m_sample.Data.pbData);
      break;
    default:
      _vlScope.Trace(0, "SampleType %x NOT supported!", static_cast<unsigned>(m_sample.SampleType));
      // Unsupported types return S_OK without sending a completion.
      return S_OK;
  }
  vl::ComPtr<IVLCredentialStorage> store;
  HRESULT hr = HostInterface(store);
  if (FAILED(hr)) {
    // The encoded bytes are freed on every exit once the store has been sought.
    encoded.Free(true);
    return E_POINTER;  // no host object or no credential store
  }
  const vl::sec::Sid owner = GetCallerSid();
  DWORD handle = 0;
  // When the caller's SID is not valid, the credential is stored with no owner.
  hr = store->AddCredential(owner.IsValid() ? &owner : nullptr, &encoded, &handle);
  encoded.Free(true);
  if (FAILED(hr)) {
    _vlScope.TraceResult("AddCredential", hr);
    return hr;
  }
  // The client receives the store's handle, not the template bytes.
  CVLVariant v;
  v.SetULong(handle, VLVAR_ULONG);
  return SendCompletion(devUID, PRMID_TEMPLATE, std::move(v));
}

// Each image of a multi-image sample WSQ compressed, as a type-14 sample.
HRESULT CVLGetTemplateOp::SendWsqImages(const GUID& devUID) {
  VL_TRACE_SCOPE("CVLGetTemplateOp::SendWsqImages");
  _vlScope.Trace(0, "SampleType: VL_SAMPLE_TYPE_IMAGE_MULTI_FINGERS");
  std::vector<VLMultiSampleEntry> images;
  // A decoding failure ends the operation without sending a completion.
  HRESULT hr = DecodeMultiSample(m_sample.Data.pbData, m_sample.Data.cbData, images);
  if (FAILED(hr)) return hr;
  _vlScope.Trace(0, "We have %d fingerprint images here...", static_cast<int>(images.size()));
  std::vector<VLMultiSampleEntry> compressed(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    // Each image gets a fresh compressor, and Finish runs even when Compress fails, before the
    // error is returned.
    CVLWSQCompression wsq;
    hr = wsq.Start();
    if (FAILED(hr)) return hr;
    hr = wsq.Compress(images[i].data.pbData, images[i].data.cbData, compressed[i].data);
    wsq.Finish();
    if (FAILED(hr)) return hr;
    // Each compressed image keeps the finger number of its source image.
    compressed[i].finger = images[i].finger;
  }
  CHeapBlob sequence;
  EncodeMultiSample(compressed, sequence);
  CVLFPSample out(VL_SAMPLE_TYPE_WSQ_COMPRESSED_MULTI_IMAGE, sequence);
  CVLVariant v;
  EncodeSample(out, v);
  return SendCompletion(devUID, PRMID_SAMPLE_DATA, std::move(v));
}

HRESULT CVLGetTemplateOp::HandleDeviceEvents(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) {
  VL_TRACE_SCOPE("CVLGetTemplateOp::HandleDeviceEvents");
  ObjectLock lock(*this);
  HRESULT hr = CCommonGetTemplateOp::HandleDeviceEvents(header, count, params);
  // Any result other than S_OK from the base handler, S_FALSE included, is returned unchanged.
  if (hr != S_OK) return hr;
  _vlScope.Trace(0, "Group = %d, SubType = %d", static_cast<int>(header->uGroup), static_cast<int>(header->uType));
  // Only the device group's fingerprint-transferred event produces an answer; every other event
  // ends with S_OK.
  if (header->uGroup != EVGROUP_DEVICE || header->uType != AD_FPEVENT_FINGERPRINT_TRANSFERRED) return S_OK;
  _vlScope.Trace(0, "SubType is OK");
  if (!m_sample.Data.pbData || !m_sample.Data.cbData) {
    _vlScope.Trace(0, "Empty sample!!!");
    return S_OK;
  }
  const GUID& dev = header->DevUID;
  // Requested types not listed here send nothing and return S_OK.
  switch (m_requestedType) {
    case VL_SAMPLE_TYPE_VERIFY:
      return StoreCredential(dev);
    case VL_SAMPLE_TYPE_IMAGE: {
      _vlScope.Trace(0, "User need clear image!");
      CVLVariant v;
      v.SetBlob(m_sample.Data.cbData, m_sample.Data.pbData);
      return SendCompletion(dev, PRMID_SAMPLE_DATA, std::move(v));
    }
    case VL_SAMPLE_TYPE_ALL_PURPOSE: {
      CVLVariant v;
      EncodeSample(m_sample, v);
      return SendCompletion(dev, PRMID_TEMPLATE, std::move(v));
    }
    case VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE:
      _vlScope.Trace(0, "User needs WSQ compressed image!");
      // A multi-finger image sample is compressed here, a sample already WSQ compressed (single or
      // multi) is sent in encoded form, and any other sample type sends nothing.
      if (m_sample.SampleType == VL_SAMPLE_TYPE_IMAGE_MULTI_FINGERS) return SendWsqImages(dev);
      if (m_sample.SampleType == VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE ||
          m_sample.SampleType == VL_SAMPLE_TYPE_WSQ_COMPRESSED_MULTI_IMAGE) {
        _vlScope.Trace(0, "SampleType: VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE");
        CVLVariant v;
        EncodeSample(m_sample, v);
        return SendCompletion(dev, PRMID_TEMPLATE, std::move(v));
      }
      _vlScope.Trace(0, "SampleType %x NOT supported!", static_cast<unsigned>(m_sample.SampleType));
      return S_OK;
    default:
      return S_OK;
  }
}

}  // namespace vlfingerops
