// The policy value names: the one declaration every component shares.
//
// kVLPolicyNames holds the ordered list of 179 positions (position 106 holds no name),
// kVLPolicyNamesMore the further shared names. Names compare case-insensitively; a
// backslash separates a subkey path from the registry value name. The authentication-
// policy names, the per-user names and the logon application's prefix are what the
// policy provider itself knows; the secret-holding names are answered only to the system
// account and administrators outside the host, and show masked in traces and audits.
#pragma once
#include <cstddef>
#include <string_view>

#include "vlplatform/text.h"

// Each entry's index is its position, so inserting or removing an entry moves every later
// position. Entry 106 is a null pointer, and any code that reads the text of entries must test for
// null first. Entries 5, 20 and 68 share their text with the host-component constants below, and
// 142–145, 148 and 151 begin with kVLLogonApplicationPrefix.
inline constexpr const char16_t* kVLPolicyNames[] = {
    u"FalseAcceptRate",  // 0
    u"MinNumberOfFingerprints",  // 1
    u"MaxNumberOfFingerprints",  // 2
    u"NetworkSupport",  // 3
    u"UserCacheSize",  // 4
    u"StandaloneMode",  // 5
    u"ServerPingTimeout",  // 6
    u"WaitForHostStartup",  // 7
    u"WebSdkChannelSSL",  // 8
    u"WebSdkOrigins",  // 9
    u"AllowWebSdk",  // 10
    u"InternetProxy",  // 11
    u"SMTPServerHost",  // 12
    u"SMTPServerPort",  // 13
    u"SMTPLogonName",  // 14
    u"SMTPLogonPassword",  // 15
    u"STSPath",  // 16
    u"FromMessage",  // 17
    u"CredentialsRoaming",  // 18
    u"CredentialsCaching",  // 19
    u"LogEventsLevel",  // 20
    u"KioskAdminsOnlyIndividualLogon",  // 21
    u"AllowGenAcctCredents",  // 22
    u"ForceAuthOnServer",  // 23
    u"AllowAutoSharedLogon",  // 24
    u"IDServerLocation",  // 25
    u"EnableIdentification",  // 26
    u"RestrictIdentification",  // 27
    u"DisableCustomersIdentification",  // 28
    u"UseDynamicDns",  // 29
    u"DnsRefreshInterval",  // 30
    u"SrvWeight",  // 31
    u"SrvPriority",  // 32
    u"AutoSiteCoverage",  // 33
    u"UseDomainRecord",  // 34
    u"SiteCoverage",  // 35
    u"ADLDSServerInstance",  // 36
    u"LockoutThreshold",  // 37
    u"LockoutDuration",  // 38
    u"LockoutReset",  // 39
    u"AllowSelfUnlock",  // 40
    u"AllowSelfPasswordReset",  // 41
    u"AllowFPRedirect",  // 42
    u"ForbidFPCompression",  // 43
    u"TSCompressionType",  // 44
    u"AllowImageOut",  // 45
    u"AllowAutoUpdates",  // 46
    u"AllowOSL",  // 47
    u"IgnoreUnsupportedMethods",  // 48
    u"TOTP\\OTPLength",  // 49
    u"TOTP\\TOTPAuthWindow",  // 50
    u"TOTP\\VPNUserName",  // 51
    u"TOTP\\VPNAllowOTPOnly",  // 52
    u"TOTP\\AllowOTPOverMail",  // 53
    u"TOTP\\PNTenantId",  // 54
    u"TOTP\\PNApiKey",  // 55
    u"TOTP\\PNServerUrl",  // 56
    u"TOTP\\SMSApiKey",  // 57
    u"TOTP\\SMSApiSecret",  // 58
    u"TOTP\\SMSSenderIDs",  // 59
    u"TOTP\\SMSMessage",  // 60
    u"U2F\\CertificateValidation",  // 61
    u"U2F\\AppId",  // 62
    u"WIAForceKerberos",  // 63
    u"JWTExpirationTime",  // 64
    u"AllowSecurityOfficerEnrollment",  // 65
    u"WebProxyUrl",  // 66
    u"WebProxyNameMap",  // 67
    u"Backvane\\BackvaneAllowed",  // 68
    u"Backvane\\Domains\\OS\\BackvaneAllowed",  // 69
    u"Backvane\\Domains\\",  // 70
    u"BackvaneAllowed",  // 71
    u"Backvane\\BackvaneUSBRequired",  // 72
    u"Backvane\\BackvaneTypesAllowed",  // 73
    u"Backvane\\BackvaneCustomUserQuestionsAllowed",  // 74
    u"Backvane\\Question1",  // 75
    u"Backvane\\Question2",  // 76
    u"Backvane\\Question3",  // 77
    u"Backvane\\Question4",  // 78
    u"Backvane\\Question5",  // 79
    u"Backvane\\Question6",  // 80
    u"Backvane\\Question7",  // 81
    u"Backvane\\Question8",  // 82
    u"Backvane\\Question9",  // 83
    u"Backvane\\Question10",  // 84
    u"Backvane\\Question11",  // 85
    u"Backvane\\Question12",  // 86
    u"Backvane\\Question13",  // 87
    u"Backvane\\Question14",  // 88
    u"Backvane\\Question15",  // 89
    u"Backvane\\Question16",  // 90
    u"Backvane\\Question17",  // 91
    u"Backvane\\Question18",  // 92
    u"Backvane\\Question19",  // 93
    u"Backvane\\Question20",  // 94
    u"Backvane\\Question21",  // 95
    u"Backvane\\CustomQuestion101",  // 96
    u"Backvane\\CustomQuestion102",  // 97
    u"Backvane\\CustomQuestion103",  // 98
    u"RecoveryQuestions\\RecoveryQuestionsAllowed",  // 99
    u"RecoveryQuestions\\Domains\\",  // 100
    u"RecoveryQuestionsAllowed",  // 101
    u"RecoveryQuestions\\RecoveryQuestionsUSBRequired",  // 102
    u"RecoveryQuestions\\RecoveryQuestionsTypesAllowed",  // 103
    u"RecoveryQuestions\\RecoveryQuestionsCustomUserQuestionsAllowed",  // 104
    u"Backvane\\BackvaneUseAtLogon",  // 105
    nullptr,  // 106: no name
    u"RecoveryQuestions\\Question1",  // 107
    u"RecoveryQuestions\\Question2",  // 108
    u"RecoveryQuestions\\Question3",  // 109
    u"RecoveryQuestions\\Question4",  // 110
    u"RecoveryQuestions\\Question5",  // 111
    u"RecoveryQuestions\\Question6",  // 112
    u"RecoveryQuestions\\Question7",  // 113
    u"RecoveryQuestions\\Question8",  // 114
    u"RecoveryQuestions\\Question9",  // 115
    u"RecoveryQuestions\\Question10",  // 116
    u"RecoveryQuestions\\Question11",  // 117
    u"RecoveryQuestions\\Question12",  // 118
    u"RecoveryQuestions\\Question13",  // 119
    u"RecoveryQuestions\\Question14",  // 120
    u"RecoveryQuestions\\Question15",  // 121
    u"RecoveryQuestions\\Question16",  // 122
    u"RecoveryQuestions\\Question17",  // 123
    u"RecoveryQuestions\\Question18",  // 124
    u"RecoveryQuestions\\Question19",  // 125
    u"RecoveryQuestions\\Question20",  // 126
    u"RecoveryQuestions\\Question21",  // 127
    u"RecoveryQuestions\\CustomQuestion101",  // 128
    u"RecoveryQuestions\\CustomQuestion102",  // 129
    u"RecoveryQuestions\\CustomQuestion103",  // 130
    u"LockUponSmartcardRemoval",  // 131
    u"TreatProxCardPrimaryCredential",  // 132
    u"LogonPolicyAdmin",  // 133
    u"LogonPolicyUser",  // 134
    u"RuntimePolicyAdmin",  // 135
    u"RuntimePolicyUser",  // 136
    u"LogonPolicy",  // 137
    u"RuntimePolicy",  // 138
    u"KioskRuntimePolicy",  // 139
    u"RecoveryPolicy",  // 140
    u"LogonEnhancedPolicy",  // 141
    u"Applications\\{5ED04F3F-AC3E-4BE0-A157-782B204E2B8C}\\LogonPolicyAdminNaggingPeriodExpires",  // 142
    u"Applications\\{5ED04F3F-AC3E-4BE0-A157-782B204E2B8C}\\LogonPolicyUserNaggingPeriodExpires",  // 143
    u"Applications\\{5ED04F3F-AC3E-4BE0-A157-782B204E2B8C}\\LogonPolicyAdminNaggingPeriodReminder",  // 144
    u"Applications\\{5ED04F3F-AC3E-4BE0-A157-782B204E2B8C}\\LogonPolicyUserNaggingPeriodReminder",  // 145
    u"CredentialsSelfEnrollment",  // 146
    u"CredentialsSelfModification",  // 147
    u"Applications\\{5ED04F3F-AC3E-4BE0-A157-782B204E2B8C}\\LogonPolicyConditions",  // 148
    u"DisableCredentials",  // 149
    u"CustomizationPolicy",  // 150
    u"Applications\\{5ED04F3F-AC3E-4BE0-A157-782B204E2B8C}\\ExtraCredentialsOtherUser",  // 151
    u"DisableLocalAdministration",  // 152
    u"DisableConsoleAuthentication",  // 153
    u"DisableAdminWizardAtLogon",  // 154
    u"DisableRegistrationAtLogon",  // 155
    u"AllowAdminPluginsDownload",  // 156
    u"AllowUserPluginsDownload",  // 157
    u"PluginsDownloadURL",  // 158
    u"AntiTheftLockedMessage",  // 159
    u"AntiTheftLockInterval",  // 160
    u"CommonSettings\\{42F9948B-B690-4325-A073-63A8BF31FF32}\\DisableApps",  // 161
    u"Allow2ndUserAuth",  // 162
    u"EnableSmartSelectiveSuspend",  // 163
    u"EnableLEDFeedback",  // 164
    u"CredPIN\\PinMinLength",  // 165
    u"CredPIN\\PinMaxLength",  // 166
    u"Bluetooth\\SilentAuthentication",  // 167
    u"Bluetooth\\LockOutOfRange",  // 168
    u"Bluetooth\\LockTimeout",  // 169
    u"Rapidor\\PublishedAppName",  // 170
    u"CommonSettings\\{FB5649AC-2669-4949-B76D-97C1D9CC54AA}\\DisableApps",  // 171
    u"ShowTaskbarIcon",  // 172
    u"SmartCards\\VLSmartCardSupport",  // 173
    u"SmartCards\\MSSmartcardSupport",  // 174
    u"ForceCredProvider",  // 175
    u"NGCMode",  // 176
    u"MS_WINBIO_Compatibility",  // 177
    u"SupportedUserTypes",  // 178
};
// The count includes the null entry at 106, so the build stops whenever the list grows or shrinks
// without this number changing too.
static_assert(std::size(kVLPolicyNames) == 179);

// These entries have no fixed positions and hold no null, unlike kVLPolicyNames.
inline constexpr const char16_t* kVLPolicyNamesMore[] = {
    u"FPDevices_DisableExternalSound", u"FPDevices_EnablePreviewStreaming", u"FaceFalseAcceptRate",
    u"FaceTemplateQuality",            u"FaceQuality",                      u"FaceMinEyeDistance",
    u"FaceMaxEyeDistance",             u"FaceSendRawImages",                u"FaceIRCameras",
    u"FaceIRCamerasStrict",            u"BCMinTrainingCount",               u"BCMatchingThreshold",
    u"SEOS_VL_ADF_Number",             u"SEOS_ReadersMode",                 u"All_CLC_as_PROX",
    u"PKI_Check_Certificate",
};
// Stops the build whenever an entry is added or dropped without this number changing too.
static_assert(std::size(kVLPolicyNamesMore) == 16);

// Names used outside both lists.
inline constexpr char16_t kVLPolicyKioskLogon[] = u"KioskLogon";
// Like kVLPolicyKioskLogon, this name appears in neither kVLPolicyNames nor kVLPolicyNamesMore.
inline constexpr char16_t kVLPolicyAuthenticationDomains[] = u"AuthenticationDomains";
// It has the same CommonSettings\{...}\DisableApps shape as entries 161 and 171, but with its own
// key, and is not in either list.
inline constexpr char16_t kVLPolicyDomainAppsSwitch[] = u"CommonSettings\\{1750cc24-5adb-4d63-b4a5-9a25c252275a}\\DisableApps";

// Names the host components read.
inline constexpr char16_t kVLPolicyStandaloneMode[] = u"StandaloneMode";
// The same text as entries 5 and 20 of kVLPolicyNames, so renaming one of those entries means
// changing these constants too.
inline constexpr char16_t kVLPolicyLogEventsLevel[] = u"LogEventsLevel";
// The same text as entry 68, a subkey path plus a value name, which SplitRegistryName separates at
// the backslash.
inline constexpr char16_t kVLPolicyBackvaneAllowed[] = u"Backvane\\BackvaneAllowed";

// The logon application and its key below a policy root.
inline constexpr char16_t kVLLogonApplication[] = u"{5ED04F3F-AC3E-4BE0-A157-782B204E2B8C}";
// Equals "Applications\\" followed by kVLLogonApplication, so the two must change together.
inline constexpr char16_t kVLLogonApplicationPrefix[] = u"Applications\\{5ED04F3F-AC3E-4BE0-A157-782B204E2B8C}";

// The authentication-policy names, in their fixed order.
inline constexpr const char16_t* kVLAuthPolicyNames[] = {
    u"LogonPolicy",      u"RuntimePolicy",      u"KioskRuntimePolicy", u"LogonPolicyAdmin",    u"LogonPolicyUser",
    u"RuntimePolicyAdmin", u"RuntimePolicyUser", u"DisableCredentials", u"CustomizationPolicy", u"LogonEnhancedPolicy",
};
// The names also read from the calling user's own policy key.
inline constexpr const char16_t* kVLPerUserPolicyNames[] = {u"RuntimePolicy", u"KioskRuntimePolicy", u"DisableCredentials"};

// Names whose values are secrets.
inline constexpr const char16_t* kVLSecretPolicyNames[] = {
    u"SMTPLogonPassword", u"TOTP\\PNApiKey", u"TOTP\\SMSApiKey", u"TOTP\\SMSApiSecret"};

namespace vlpolicy {

// Returns true when name equals one of the first count entries of set, ignoring case, with no
// prefix matches. Each of those entries must be non-null and null-terminated, because the loop
// reads characters until it meets 0.
inline bool InNameSet(std::u16string_view name, const char16_t* const* set, size_t count) {
  // Maps a character to its upper-case form so that two characters can be compared in either case.
  auto fold = [](char16_t c) {
    // Characters at 0x80 and above go to vl::ToUpper, and only ASCII is folded here.
    if (c >= 0x80) return vl::ToUpper(c);
    // Subtracting 0x20 maps 'a'..'z' onto 'A'..'Z', e.g. 'q' 0x71 becomes 'Q' 0x51. Digits,
    // backslashes and other ASCII are left unchanged, so they must match exactly.
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c;
  };
  // Stops at the first entry that matches, so a duplicate entry changes nothing.
  for (size_t i = 0; i < count; ++i) {
    const char16_t* s = set[i];
    // j counts the matching leading characters and stops at the end of name, at s's terminator, or
    // at the first pair that differs even after folding.
    size_t j = 0;
    while (j < name.size() && s[j] && (name[j] == s[j] || fold(name[j]) == fold(s[j]))) ++j;
    // A match needs both ends reached together. With s = "RuntimePolicy", "runtimepolicy" passes
    // at j = 13. "Runtime" fails because s[7] is 'P', and "RuntimePolicyX" fails because j stops
    // at 13, not 14. An empty name never matches, since every entry has a first character.
    if (j == name.size() && !s[j]) return true;
  }
  // No entry matched, which always happens when count is zero.
  return false;
}
// Checks only the ten names in kVLAuthPolicyNames, ignoring case. Longer names that start with one
// of them, or subkey paths, do not match.
inline bool IsAuthPolicyName(std::u16string_view name) {
  return InNameSet(name, kVLAuthPolicyNames, std::size(kVLAuthPolicyNames));
}
// The three per-user names are also authentication-policy names, so any name true here is true for
// IsAuthPolicyName too.
inline bool IsPerUserPolicyName(std::u16string_view name) {
  return InNameSet(name, kVLPerUserPolicyNames, std::size(kVLPerUserPolicyNames));
}

// A name as a registry source reads it: the subkey path before the last backslash
// (trimmed of backslashes) and the value name after it.
struct RegistryName {
  // The subkey path with no leading or trailing backslashes. It is empty when the name contains no
  // backslash.
  std::u16string_view key;
  // The text after the last backslash. It is empty when the name ends in a backslash, as with
  // entries 70 and 100.
  std::u16string_view value;
};
// Both views point into name's characters, so the result must not be used after the storage behind
// name is gone.
inline RegistryName SplitRegistryName(std::u16string_view name) {
  // With no backslash, the whole name is the value name under an empty key.
  RegistryName r{{}, name};
  // The last backslash is used, so only the final part counts as the value, and earlier
  // backslashes stay inside the key path.
  size_t bs = name.rfind(u'\\');
  if (bs == std::u16string_view::npos) return r;
  // For "Backvane\\Domains\\OS\\BackvaneAllowed" the key is "Backvane\\Domains\\OS" and the value
  // is "BackvaneAllowed".
  r.key = name.substr(0, bs);
  // For "RecoveryQuestions\\Domains\\" the last backslash is the final character, so value is
  // empty and key is "RecoveryQuestions\\Domains".
  r.value = name.substr(bs + 1);
  while (!r.key.empty() && r.key.front() == u'\\') r.key.remove_prefix(1);
  while (!r.key.empty() && r.key.back() == u'\\') r.key.remove_suffix(1);
  // Trimming makes "\\TOTP\\PNApiKey" and "TOTP\\\\PNApiKey" both give key "TOTP" and value
  // "PNApiKey".
  return r;
}

// True when the name reaches a secret-holding value in a registry source or the map.
inline bool IsSecretPolicyName(std::u16string_view name) {
  // Compares the split key and value parts rather than the raw text, so extra leading, trailing or
  // doubled separators do not hide a secret name.
  RegistryName n = SplitRegistryName(name);
  // Each of the four secret names is split again on every call, and no split result is kept
  // between calls.
  for (const char16_t* s : kVLSecretPolicyNames) {
    // "SMTPLogonPassword" splits into an empty key, so it matches "SMTPLogonPassword" and also
    // "\\SMTPLogonPassword", whose only backslash leaves an empty key.
    RegistryName m = SplitRegistryName(s);
    // Both parts must match under vl::EqualsNoCase, so "totp\\pnapikey" counts as secret but
    // "TOTP\\PNApiKeyX" and "Other\\PNApiKey" do not.
    if (vl::EqualsNoCase(n.key, m.key) && vl::EqualsNoCase(n.value, m.value)) return true;
  }
  // Reached only when no secret name matched in both key and value.
  return false;
}

// The one text shown for a secret value in traces and audit inserts.
inline constexpr char16_t kSecretMask[] = u"********";

}  // namespace vlpolicy
