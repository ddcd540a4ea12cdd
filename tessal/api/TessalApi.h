#ifndef TESSAL_API_TESSALAPI_H
#define TESSAL_API_TESSALAPI_H

/*
 * The engine's flat C interface: the application's only road into the engine.
 *
 * Every call returns an int result code (below) or, for the text queries, a
 * pointer to a text owned by the calling thread that stays valid until that
 * thread's next text-returning call. Calls may be made from any thread.
 * Operations on groups and bridges are only requests: a result of 0 says the
 * request was accepted; what the engine did arrives later as an event through
 * the callback table (TessalEventCallbacks).
 *
 * C types only; usable from C11 and C++.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes ---- */
#define TESSAL_RESULT_OK 0
#define TESSAL_RESULT_INVALID_PARAMETERS (-1)
#define TESSAL_RESULT_NOT_INITIALIZED (-2)
#define TESSAL_RESULT_ALREADY_INITIALIZED (-3)
#define TESSAL_RESULT_GENERAL_FAILURE (-4)
#define TESSAL_RESULT_NOT_STARTED (-5)
#define TESSAL_RESULT_ALREADY_STARTED (-6)
#define TESSAL_RESULT_CRYPTO_MODULE_INITIALIZATION_FAILED (-8)
#define TESSAL_RESULT_ALREADY_REGISTERED (-9)

/* ---- Log levels ---- */
#define TESSAL_LOG_LEVEL_FATAL 0
#define TESSAL_LOG_LEVEL_ERROR 1
#define TESSAL_LOG_LEVEL_WARNING 2
#define TESSAL_LOG_LEVEL_INFO 3
#define TESSAL_LOG_LEVEL_DEBUG 4

/* ---- Callback types ---- */

/* The application's logging hook: level, tag, the whole formatted line. Called
 * on the "apiNotificationQ" thread, in the order the lines were logged. */
typedef void (*TessalLoggingHook)(int level, const char* tag, const char* message);

/* Placeholder type of the six reserved entries of the table; never called. */
typedef void (*TessalReservedCallback)(void);

/* The device-control function of an application audio device: device id,
 * instance id, operation, and a last value that is always 0. Operations: 1
 * create an instance (called with instance id 0; return the new instance id,
 * 1 or more), 2 destroy it, 3 start it (return 0 for success), 4 stop it.
 * Called on the engine's threads. */
typedef int32_t (*TessalAudioDeviceCallback)(int16_t deviceId, int16_t instanceId, int32_t operation,
                                             intptr_t value);

/* The function of an application network device, through which the engine
 * carries a group's datagrams: device id, operation (0 start, 1 stop, 2 write,
 * 3 read), a parameters text ("{}"), the buffer and its size (the bytes to
 * write, or the space to read into; none for start and stop), a value (the
 * read's time-out in milliseconds, 0 otherwise) and two further values, always
 * 0. Return: start 0 for success; read the number of bytes placed in the
 * buffer (0 or less: none); ignored otherwise. */
typedef int32_t (*TessalNetworkDeviceCallback)(int32_t deviceId, int32_t operation, const char* parameters,
                                               uint8_t* buffer, size_t size, int64_t value, int64_t reserved1,
                                               int64_t reserved2);

/* The application's native timer: an event code (1 before the tick, 2 the
 * tick, 3 after it) and the tick counter. Called on the engine's main thread
 * at every tick of the interval. */
typedef void (*TessalNativeTimerCallback)(int32_t eventCode, uint64_t counter);

/*
 * The event callback table: exactly 70 pointer-sized entries, entry i at
 * position i, nothing else. A null entry means the application does not want
 * that event. Callbacks run on the "apiNotificationQ" thread one at a time;
 * every pointer they receive is valid only during the call; texts are never
 * null (a detail may be the empty text). Entries 35-37 and 65-67 are reserved
 * and never called.
 */
typedef struct TessalEventCallbacks_t {
    /*  0 */ void (*onEngineStarted)(const char* eventExtraJson);
    /*  1 */ void (*onEngineStopped)(const char* eventExtraJson);
    /*  2 */ void (*onKhLeafPausingConnectionAttempt)(const char* khId, const char* eventExtraJson);
    /*  3 */ void (*onKhLeafConnecting)(const char* khId, const char* eventExtraJson);
    /*  4 */ void (*onKhLeafConnected)(const char* khId, const char* eventExtraJson);
    /*  5 */ void (*onKhLeafDisconnected)(const char* khId, const char* eventExtraJson);
    /*  6 */ void (*onKhLeafRoundtripReport)(const char* khId, uint32_t rtMs, uint32_t rtRating,
                                             const char* eventExtraJson);
    /*  7 */ void (*onGroupCreated)(const char* id, const char* eventExtraJson);
    /*  8 */ void (*onGroupCreateFailed)(const char* id, const char* eventExtraJson);
    /*  9 */ void (*onGroupDeleted)(const char* id, const char* eventExtraJson);
    /* 10 */ void (*onGroupConnected)(const char* id, const char* eventExtraJson);
    /* 11 */ void (*onGroupConnectFailed)(const char* id, const char* eventExtraJson);
    /* 12 */ void (*onGroupDisconnected)(const char* id, const char* eventExtraJson);
    /* 13 */ void (*onGroupJoined)(const char* id, const char* eventExtraJson);
    /* 14 */ void (*onGroupJoinFailed)(const char* id, const char* eventExtraJson);
    /* 15 */ void (*onGroupLeft)(const char* id, const char* eventExtraJson);
    /* 16 */ void (*onGroupMembershipCountChanged)(const char* id, uint64_t count, const char* eventExtraJson);
    /* 17 */ void (*onGroupNodeDiscovered)(const char* id, const char* nodeJson, const char* eventExtraJson);
    /* 18 */ void (*onGroupNodeRediscovered)(const char* id, const char* nodeJson, const char* eventExtraJson);
    /* 19 */ void (*onGroupNodeUndiscovered)(const char* id, const char* nodeJson, const char* eventExtraJson);
    /* 20 */ void (*onGroupRxStarted)(const char* id, const char* eventExtraJson);
    /* 21 */ void (*onGroupRxEnded)(const char* id, const char* eventExtraJson);
    /* 22 */ void (*onGroupRxSpeakersChanged)(const char* id, const char* groupTalkerJson, const char* eventExtraJson);
    /* 23 */ void (*onGroupRxMuted)(const char* id, const char* eventExtraJson);
    /* 24 */ void (*onGroupRxUnmuted)(const char* id, const char* eventExtraJson);
    /* 25 */ void (*onGroupTxStarted)(const char* id, const char* eventExtraJson);
    /* 26 */ void (*onGroupTxEnded)(const char* id, const char* eventExtraJson);
    /* 27 */ void (*onGroupTxFailed)(const char* id, const char* eventExtraJson);
    /* 28 */ void (*onGroupTxUsurpedByPriority)(const char* id, const char* eventExtraJson);
    /* 29 */ void (*onGroupMaxTxTimeExceeded)(const char* id, const char* eventExtraJson);
    /* 30 */ void (*onGroupTxMuted)(const char* id, const char* eventExtraJson);
    /* 31 */ void (*onGroupTxUnmuted)(const char* id, const char* eventExtraJson);
    /* 32 */ void (*onGroupAssetDiscovered)(const char* id, const char* nodeJson, const char* eventExtraJson);
    /* 33 */ void (*onGroupAssetRediscovered)(const char* id, const char* nodeJson, const char* eventExtraJson);
    /* 34 */ void (*onGroupAssetUndiscovered)(const char* id, const char* nodeJson, const char* eventExtraJson);
    /* 35 */ TessalReservedCallback reserved35;
    /* 36 */ TessalReservedCallback reserved36;
    /* 37 */ TessalReservedCallback reserved37;
    /* 38 */ void (*onGroupBlobSent)(const char* id, const char* eventExtraJson);
    /* 39 */ void (*onGroupBlobSendFailed)(const char* id, const char* eventExtraJson);
    /* 40 */ void (*onGroupBlobReceived)(const char* id, const char* blobInfoJson, const uint8_t* blob,
                                         uint64_t blobSize, const char* eventExtraJson);
    /* 41 */ void (*onGroupRtpSent)(const char* id, const char* eventExtraJson);
    /* 42 */ void (*onGroupRtpSendFailed)(const char* id, const char* eventExtraJson);
    /* 43 */ void (*onGroupRtpReceived)(const char* id, const char* rtpHeaderJson, const uint8_t* payload,
                                        uint64_t payloadSize, const char* eventExtraJson);
    /* 44 */ void (*onGroupRawSent)(const char* id, const char* eventExtraJson);
    /* 45 */ void (*onGroupRawSendFailed)(const char* id, const char* eventExtraJson);
    /* 46 */ void (*onGroupRawReceived)(const char* id, const uint8_t* raw, uint64_t rawSize,
                                        const char* eventExtraJson);
    /* 47 */ void (*onGroupTimelineEventStarted)(const char* id, const char* eventJson, const char* eventExtraJson);
    /* 48 */ void (*onGroupTimelineEventUpdated)(const char* id, const char* eventJson, const char* eventExtraJson);
    /* 49 */ void (*onGroupTimelineEventEnded)(const char* id, const char* eventJson, const char* eventExtraJson);
    /* 50 */ void (*onGroupTimelineReport)(const char* id, const char* reportJson, const char* eventExtraJson);
    /* 51 */ void (*onGroupTimelineReportFailed)(const char* id, const char* eventExtraJson);
    /* 52 */ void (*onGroupTimelineGroomed)(const char* id, const char* eventListJson, const char* eventExtraJson);
    /* 53 */ void (*onGroupHealthReport)(const char* id, const char* healthReportJson, const char* eventExtraJson);
    /* 54 */ void (*onGroupHealthReportFailed)(const char* id, const char* eventExtraJson);
    /* 55 */ void (*onBridgeCreated)(const char* id, const char* eventExtraJson);
    /* 56 */ void (*onBridgeCreateFailed)(const char* id, const char* eventExtraJson);
    /* 57 */ void (*onBridgeDeleted)(const char* id, const char* eventExtraJson);
    /* 58 */ void (*onGroupStatsReport)(const char* id, const char* statsReportJson, const char* eventExtraJson);
    /* 59 */ void (*onGroupStatsReportFailed)(const char* id, const char* eventExtraJson);
    /* 60 */ void (*onGroupRxVolumeChanged)(const char* id, int16_t leftLevelPerc, int16_t rightLevelPerc,
                                            const char* eventExtraJson);
    /* 61 */ void (*onGroupRxDtmf)(const char* id, const char* dtmfJson, const char* eventExtraJson);
    /* 62 */ void (*onEngineAudioDevicesRefreshed)(const char* eventExtraJson);
    /* 63 */ void (*onGroupReconfigured)(const char* id, const char* eventExtraJson);
    /* 64 */ void (*onGroupReconfigurationFailed)(const char* id, const char* eventExtraJson);
    /* 65 */ TessalReservedCallback reserved65;
    /* 66 */ TessalReservedCallback reserved66;
    /* 67 */ TessalReservedCallback reserved67;
    /* 68 */ void (*onEngineGroupByGroupPcmPowerLevels)(const char* eventExtraJson);
    /* 69 */ void (*onEngineAudioDeviceEvent)(const char* eventExtraJson);
} TessalEventCallbacks;

#define TESSAL_EVENT_CALLBACK_COUNT 70

#ifdef __cplusplus
static_assert(sizeof(TessalEventCallbacks) == TESSAL_EVENT_CALLBACK_COUNT * sizeof(TessalReservedCallback),
              "TessalEventCallbacks must be exactly 70 function pointers");
#else
_Static_assert(sizeof(TessalEventCallbacks) == TESSAL_EVENT_CALLBACK_COUNT * sizeof(TessalReservedCallback),
               "TessalEventCallbacks must be exactly 70 function pointers");
#endif

/* ---- Library state and engine lifecycle ---- */

/* Creates the API executors and the engine from the engine policy and the
 * user identity, both JSON documents. A null text is read as the empty text,
 * which is no document: a null or empty policy or identity gives -1 ("{}" is
 * an identity with no members). The third text may be null.
 * 0; -1 unreadable policy or identity (nothing is created); -3 already
 * initialised; -4 no usable network interface (nothing is created) or the
 * engine refused the policy, for instance for want of an identity certificate
 * and key: the engine and the executors then stay, as after a success, until
 * tessalShutdown, which must come before another tessalInitialize; -8 crypto
 * layer down. */
int tessalInitialize(const char* enginePolicyJson, const char* userIdentityJson, const char* reserved);
/* 0; -2 not initialised; -6 already started or starting. Blocks until the
 * engine's start has run; onEngineStarted follows. */
int tessalStart(void);
/* 0 (the stop is queued; onEngineStopped follows); -2; -5 already stopped. */
int tessalStop(void);
/* Stops the engine if needed, deletes it and the API executors and switches
 * the logger's output off. 0; -2 when not initialised. */
int tessalShutdown(void);
/* Non-zero switches the engine executors' watchdogs on, zero off. 0; -2. */
int tessalEnableWatchdog(int enable);

/* ---- Event callbacks ---- */

/* Copies all 70 entries (the pointer is not kept). 0; -1 for a null table. */
int tessalRegisterEventCallbacks(const TessalEventCallbacks* callbacks);
/* Non-zero delivers events, zero drops them (with a warning each). 0. */
int tessalEnableNotifications(int enable);

/* ---- Logging ---- */

/* 0..4 (fatal..debug); -1 for any other level. */
int tessalSetLogLevel(int level);
/* Non-null: every later line goes to the hook (on "apiNotificationQ") instead
 * of the normal output; null: back to the normal output. 0. */
int tessalSetLoggingHook(TessalLoggingHook hook);
/* Text printed directly after every line's tag; null or empty removes it. 0. */
int tessalSetLogTagExtension(const char* tagExtension);
/* Syslog output on exactly when enable is 1. 0. */
int tessalEnableSyslog(int enable);
/* Writes the message (never read as a format) at the level under the tag.
 * 0; -2 before initialisation. */
int tessalLogMsg(int level, const char* tag, const char* msg);

/* ---- Groups and bridges ----
 * Each: -2 not initialised, -5 engine not started, else the request is queued
 * (0) or, for the paced calls (create, join, leave group; create bridge),
 * refused by the call pacer (-4). */
int tessalCreateGroup(const char* jsonConfiguration);
int tessalDeleteGroup(const char* id);
int tessalJoinGroup(const char* id);
int tessalLeaveGroup(const char* id);
int tessalReconfigureGroup(const char* id, const char* jsonConfiguration);
int tessalBeginGroupTx(const char* id, int txPriority, uint32_t txFlags);
/* -4 when the parameters are not a readable advanced-transmit document. */
int tessalBeginGroupTxAdvanced(const char* id, const char* jsonParams);
int tessalEndGroupTx(const char* id);
int tessalSetGroupRxTag(const char* id, uint16_t tag);
int tessalMuteGroupRx(const char* id);
int tessalUnmuteGroupRx(const char* id);
int tessalMuteGroupTx(const char* id);
int tessalUnmuteGroupTx(const char* id);
int tessalSetGroupRxVolume(const char* id, int32_t left, int32_t right);
int tessalSetGroupRules(const char* id, const char* jsonRules);
int tessalUpdatePresenceDescriptor(const char* id, const char* jsonDescriptor, int forceBeacon);
/* The three sends copy size bytes; -1 for size 0 or a null buffer. */
int tessalSendGroupBlob(const char* id, const uint8_t* blob, size_t size, const char* jsonBlobParams);
int tessalSendGroupRtp(const char* id, const uint8_t* payload, size_t size, const char* jsonRtpHeader);
int tessalSendGroupRaw(const char* id, const uint8_t* raw, size_t size, const char* jsonRtpHeader);
int tessalRegisterGroupRtpHandler(const char* id, uint16_t payloadId);
int tessalUnregisterGroupRtpHandler(const char* id, uint16_t payloadId);
int tessalQueryGroupTimeline(const char* id, const char* jsonParams);
int tessalQueryGroupHealth(const char* id);
int tessalQueryGroupStats(const char* id);
int tessalAddGroupTimelineEvent(const char* id, const char* jsonEvent, const uint8_t* audio, size_t size);
int tessalUpdateGroupTimelineEvent(const char* id, const char* jsonEvent, const uint8_t* audio, size_t size);
int tessalDeleteGroupTimelineEvent(const char* id, const char* jsonEvent);
int tessalCreateBridge(const char* jsonConfiguration);
int tessalDeleteBridge(const char* id);

/* ---- Devices ----
 * All but the network interface list: -2 before initialisation. */

/* The audio-device list as {"list":[...]}; the empty text before
 * initialisation. Waits for the engine; never call it from an event callback
 * (a native timer's callback may). */
const char* tessalGetAudioDevices(void);
/* Registers an application audio device from its descriptor
 * ({"samplingRate":8000|16000,"channels":1|2,"direction":1 input|2 output,
 * "isDefault":..., "name":...}). The new device id (0..65535), or -2 for a
 * descriptor the engine refuses. Works before tessalStart. */
int tessalAudioDeviceRegister(const char* jsonDescriptor, TessalAudioDeviceCallback callback);
/* 0 (devices already in use keep working). */
int tessalAudioDeviceUnregister(int16_t deviceId);
/* Feeds count samples (the device's format) to the application microphone
 * of that device and instance id, as the create and start calls named them.
 * 0 when queued; -1 for a null buffer, a count below 1 or no buffer free. */
int tessalAudioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* buffer, int32_t count);
/* Blocks until the application speaker of that device and instance id has
 * mixed capacity samples (the device's format) into buffer; the number of
 * valid samples (0 once it stops, or for a null buffer or a capacity below
 * 1), or -5 when no application speaker has that id. */
int tessalAudioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer, int32_t capacity);
/* Rebuilds the list; onEngineAudioDevicesRefreshed follows. 0; -5 before
 * tessalStart. */
int tessalRefreshAudioDevices(void);
/* Records the default input to a RIFF/WAVE file:
 * {"id":...,"fileName":...,"maxMs":...}. 0; -5 before tessalStart. */
int tessalBeginFileRecording(const char* jsonRequest);
int tessalEndFileRecording(const char* id);
/* Registers an application network device (a descriptor with "name" and the
 * like; "deviceId" is ignored): the new id, or -2 for an unreadable text. */
int tessalNetworkDeviceRegister(const char* jsonDescriptor, TessalNetworkDeviceCallback callback);
/* 0. */
int tessalNetworkDeviceUnregister(int16_t deviceId);
/* The machine's interface addresses as {"list":[{"name",...}]}, one entry per
 * address; no initialisation needed. */
const char* tessalGetNetworkInterfaceDevices(void);

/* ---- Native timer and PCM power ----
 * Each: -2 not initialised, -5 not started. */

/* Calls the callback on every tick of a core timer of that interval. 0; -9
 * when a timer is registered already; interval 0 or a null callback
 * unregisters. */
int tessalRegisterForHighResolutionTimerNative(uint32_t intervalMs, TessalNativeTimerCallback callback);
/* 0, also when none is registered. */
int tessalUnregisterFromHighResolutionTimerNative(void);
/* Tracks the group's receive and transmit PCM power; every 100 ms while any
 * group is tracked, onEngineGroupByGroupPcmPowerLevels gets
 * [{"id":...,"in":...,"out":...},...]. 0. */
int tessalBeginGroupPcmPowerTracking(const char* id);
int tessalEndGroupPcmPowerTracking(const char* id);

/* ---- Certificate store, encryption and signatures ----
 * None needs initialisation; each runs on the caller's thread. Passwords are
 * hex text (pairs of digits; null counts as empty). Certificate and key texts
 * may be PEM or references: "@certstore://<element id>" (the library's store),
 * "@file://<path>" or "@<path>". Text results belong to the calling thread
 * until its next text call; a failure gives the empty text. */

/* The library's store. Each 0, or -4 when the store refuses. */
/* A new empty store, saved at once, becomes the library's. */
int tessalCreateCertStore(const char* fileName, const char* passwordHexByteString);
int tessalOpenCertStore(const char* fileName, const char* passwordHexByteString);
/* A store image as a store file holds it. */
int tessalOpenCertStoreFromMemory(const uint8_t* image, size_t size, const char* passwordHexByteString);
/* Forgets the store; always 0. */
int tessalCloseCertStore(void);
/* Tags separated by blanks, commas, semicolons or tabs. */
int tessalSetCertStoreCertificateTags(const char* id, const char* tags);
/* Stores (or replaces) an element; both texts must load. */
int tessalSetCertStoreCertificatePem(const char* id, const char* certificatePem, const char* privateKeyPem,
                                     const char* tags);
int tessalSetCertStoreCertificateP12(const char* id, const uint8_t* data, size_t size, const char* password,
                                     const char* tags);
int tessalDeleteCertStoreCertificate(const char* id);
/* The element's certificate PEM. */
const char* tessalGetCertStoreCertificatePem(const char* id);
/* {"id","fileName","version","flags","certificates":[{"id","hasPrivateKey",
 * "tags","certificatePem"}...]}; without an open store the empty store's. */
const char* tessalGetCertStoreDescriptor(void);

/* Another store file, opened for the call only: its descriptor as above. */
const char* tessalQueryCertStoreContents(const char* fileName, const char* passwordHexByteString);
/* Copies an element (certificate and private key) of another store file into
 * the library's store under newId, with the given tags or, when none are
 * given, the element's own. 0; -4 when the file does not open, the element
 * lacks its certificate or key, or the library's store refuses it. */
int tessalImportCertStoreElementFromCertStore(const char* newId, const char* sourceId, const char* sourceFileName,
                                              const char* sourcePasswordHexByteString, const char* tags);

/* The descriptor of the first certificate of the text: "subject", "issuer",
 * "selfSigned", "version", "notBefore", "notAfter", "serial", "fingerprint",
 * "subjectElements", "issuerElements", "certificatePem", "publicKeyPem". */
const char* tessalGetCertificateDescriptorFromPem(const char* pem);
/* A JSON array of the descriptors of every certificate of the text; the empty
 * text when none can be described. */
const char* tessalGetArrayOfCertificateDescriptorsFromPem(const char* pem);

/* AES-256-CBC with a key derived from the hex password. output holds the
 * 16-byte IV and the cipher text: it must have room for size + 32 bytes. The
 * output length, or -4 (a password that is not hex pairs, a failure). */
int tessalEncrypt(const uint8_t* input, size_t size, uint8_t* output, const char* passwordHexByteString);
/* The reverse of tessalEncrypt: the plain length, or -4. */
int tessalDecrypt(const uint8_t* input, size_t size, uint8_t* output, const char* passwordHexByteString);

/* Signs the bytes (SHA-256) with the private key of {"certificate","key"}:
 * {"certificate":<the certificate PEM>,"signature":<upper-case hex>}. */
const char* tessalSignDataUsingCertificate(const uint8_t* data, size_t size, const char* certificateJson);
/* Checks a signature made by tessalSignDataUsingCertificate: 0 when it holds,
 * -4 when not, -1 for an unreadable text or certificate. */
int tessalVerifyDataSignature(const uint8_t* data, size_t size, const char* signatureJson);

/* ---- Signed recordings ---- */

/* 0 when the RIFF/WAVE file reads and its signature holds for its contents and
 * the certificate it carries; -4 otherwise (the reason is logged). Needs no
 * initialisation. */
int tessalVerifyRiff(const char* fileName);

/* The file described as JSON: "file", "verified", "channels", "sampleCount",
 * "meta" (its metadata, or an event made from the file when it has none),
 * "certPem", "certDescriptor", "signature"; "{}" when it cannot be written.
 * The text belongs to the calling thread until its next such call. */
const char* tessalGetRiffDescriptor(const char* fileName);

/* ---- Platform ---- */

/* The platform's change notices, a JSON array of texts such as
 * "TESSAL_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE" (null counts as empty);
 * the engine applies them in order. Needs initialisation: 0, else -2. */
int tessalPlatformNotifyChanges(const char* jsonChanges);

/* A service the platform's own service discovery found, seen again or lost:
 * its key and its record ({"id","type","name","address":{"address","port"},
 * "uri","configurationVersion"}). Needs a started engine: 0, -2 before
 * initialisation, -5 before the start. */
int tessalPlatformServiceDiscovered(const char* id, const char* jsonServiceInformation);
int tessalPlatformServiceRediscovered(const char* id, const char* jsonServiceInformation);
int tessalPlatformServiceUndiscovered(const char* id);

/* ---- Missions, FIPS and version ---- */

/* A sample mission (JSON) with groupCount audio groups made from the pass
 * phrase and the certificate and key of an element of the store file (the
 * element id, or the first element tagged "-enginedefault"); the host and name
 * may be null. The empty text before tessalInitialize or when no certificate
 * and key can be had. Waits for the engine. */
const char* tessalGenerateMissionUsingCertStore(const char* passPhrase, int groupCount, const char* keltohubHost,
                                                const char* missionName, const char* certStoreFileName,
                                                const char* certStorePasswordHexByteString,
                                                const char* certStoreElement);
/* The same with the engine policy's default certificate and key. */
const char* tessalGenerateMission(const char* passPhrase, int groupCount, const char* keltohubHost,
                                  const char* missionName);
/* The mission id that the router-link streams of groups created afterwards
 * register with (null: none). 0 once posted; -2 before tessalInitialize. */
int tessalSetMissionId(const char* missionId);

/* 1 once the crypto layer runs on its FIPS provider, else 0. */
int tessalIsCryptoFipsValidated(void);
/* {"enabled","path","debug","curves","ciphers"}: with "enabled" true switches
 * the crypto layer to the FIPS provider in the directory "path" (one attempt
 * per process). 0; -4 when switching fails (a second attempt among them); -1
 * for an empty or unreadable text. Needs no initialisation. */
int tessalSetFipsCrypto(const char* jsonParams);

/* The engine version, three dot-separated numbers; at any time. */
const char* tessalGetVersion(void);
/* A report of the machine's hardware: empty on this platform. */
const char* tessalGetHardwareReport(void);

#ifdef __cplusplus
}
#endif

#endif /* TESSAL_API_TESSALAPI_H */
