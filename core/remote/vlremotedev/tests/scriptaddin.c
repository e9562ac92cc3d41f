/* A scripted remote-session client for tests: an xfreerdp static channel add-in
 * (libvlchnl-client.so) on VLCHNL. When the server's first message arrives it writes
 * every message of the script file $VLCHNL_ADDIN_SCRIPT (records of a 32-bit
 * little-endian length and the message's bytes) cut into chunks of at most 1600 bytes
 * behind the 8-byte chunk header, one channel write per chunk. Every write of the server
 * it receives is logged to $VLCHNL_ADDIN_LOG as "recv <length> <flags> <total>" (flags and
 * total from a chunk header, -1 when the write is shorter than one).
 *
 * Ping mode ($VLCHNL_ADDIN_PINGS=N, $VLCHNL_ADDIN_ROUNDS=R, default 1): at open it writes a
 * one-byte "hello"; from the first server write on it writes the script's first message
 * and waits for the next server write, N times a round, and logs "round <ns> max <ns>" (the
 * round's time and its slowest round trip, CLOCK_MONOTONIC) for each of R rounds, then
 * "pinged". */
#include <freerdp/svc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <winpr/wtsapi.h>

#define CHUNK_DATA 1600

typedef struct {
  CHANNEL_ENTRY_POINTS_EX ep;
  CHANNEL_DEF def;
  LPVOID initHandle;
  DWORD openHandle;
  BYTE* unit; /* the server write being put together from the channel's own chunks */
  UINT32 unitLength;
  int played;
  long pings, rounds; /* ping mode when pings > 0 */
  long done, round;
  BYTE* ping;
  UINT32 pingLength;
  long long startNs, lastNs, maxNs;
} Addin;

static void Log(const char* line) {
  const char* path = getenv("VLCHNL_ADDIN_LOG");
  if (!path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  fprintf(f, "%s\n", line);
  fclose(f);
}

static void WriteChunk(Addin* a, const BYTE* data, UINT32 n, UINT32 total, UINT32 flags) {
  BYTE* buf = malloc(n + 8);
  if (!buf) return;
  memcpy(buf, &total, 4);
  memcpy(buf + 4, &flags, 4);
  memcpy(buf + 8, data, n);
  if (a->ep.pVirtualChannelWriteEx(a->initHandle, a->openHandle, buf, n + 8, buf) != CHANNEL_RC_OK) {
    free(buf);
    Log("write failed");
  }
}

static long long Ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void SendWhole(Addin* a, const BYTE* msg, UINT32 len) {
  for (UINT32 off = 0; off < len;) {
    UINT32 n = len - off < CHUNK_DATA ? len - off : CHUNK_DATA;
    WriteChunk(a, msg + off, n, len, (off == 0 ? 1u : 0u) | (off + n == len ? 2u : 0u));
    off += n;
  }
}

static void Play(Addin* a) {
  const char* path = getenv("VLCHNL_ADDIN_SCRIPT");
  FILE* f = path ? fopen(path, "rb") : NULL;
  if (!f) {
    Log("no script");
    return;
  }
  uint32_t len;
  int count = 0;
  while (fread(&len, 4, 1, f) == 1 && len > 0 && len < (16u << 20)) {
    BYTE* msg = malloc(len);
    if (!msg || fread(msg, 1, len, f) != len) {
      free(msg);
      break;
    }
    SendWhole(a, msg, len);
    free(msg);
    ++count;
  }
  fclose(f);
  char line[64];
  snprintf(line, sizeof line, "played %d", count);
  Log(line);
}

static void LoadPing(Addin* a) {
  const char* path = getenv("VLCHNL_ADDIN_SCRIPT");
  FILE* f = path ? fopen(path, "rb") : NULL;
  uint32_t len;
  if (f && fread(&len, 4, 1, f) == 1 && len > 0 && len < (1u << 20)) {
    a->ping = malloc(len);
    if (a->ping && fread(a->ping, 1, len, f) == len) a->pingLength = len;
  }
  if (f) fclose(f);
}

/* The first server write starts the pings; every later one answers the last ping. */
static void OnPingUnit(Addin* a) {
  const long long now = Ns();
  if (a->played && now - a->lastNs > a->maxNs) a->maxNs = now - a->lastNs;
  if (!a->played) {
    a->played = 1;
    LoadPing(a);
    if (!a->pingLength) {
      Log("no ping message");
      return;
    }
    a->startNs = now;
  } else if (++a->done == a->pings) {
    char line[96];
    snprintf(line, sizeof line, "round %lld max %lld", now - a->startNs, a->maxNs);
    Log(line);
    a->done = 0;
    a->maxNs = 0;
    if (++a->round == a->rounds) {
      Log("pinged");
      return;
    }
    a->startNs = Ns();
  } else if (a->round >= a->rounds) {
    return;
  }
  a->lastNs = Ns();
  SendWhole(a, a->ping, a->pingLength);
}

static void OnUnit(Addin* a, const BYTE* data, UINT32 n) {
  if (a->pings > 0) {
    OnPingUnit(a);
    return;
  }
  char line[96];
  long flags = -1, total = -1;
  if (n >= 8) {
    uint32_t t, fl;
    memcpy(&t, data, 4);
    memcpy(&fl, data + 4, 4);
    total = t;
    flags = fl;
  }
  snprintf(line, sizeof line, "recv %u %ld %ld", (unsigned)n, flags, total);
  Log(line);
  if (!a->played) {
    a->played = 1;
    Play(a);
  }
}

static VOID VCAPITYPE ChannelOpenEvent(LPVOID user, DWORD openHandle, UINT event, LPVOID pData, UINT32 dataLength,
                                UINT32 totalLength, UINT32 dataFlags) {
  Addin* a = (Addin*)user;
  switch (event) {
    case CHANNEL_EVENT_DATA_RECEIVED:
      if (dataFlags & CHANNEL_FLAG_FIRST) {
        free(a->unit);
        a->unit = malloc(totalLength ? totalLength : 1);
        a->unitLength = 0;
      }
      if (!a->unit || a->unitLength + dataLength > totalLength) break;
      memcpy(a->unit + a->unitLength, pData, dataLength);
      a->unitLength += dataLength;
      if (dataFlags & CHANNEL_FLAG_LAST) {
        OnUnit(a, a->unit, a->unitLength);
        free(a->unit);
        a->unit = NULL;
      }
      break;
    case CHANNEL_EVENT_WRITE_COMPLETE:
    case CHANNEL_EVENT_WRITE_CANCELLED:
      free(pData);
      break;
    default:
      break;
  }
}

static VOID VCAPITYPE ChannelInitEvent(LPVOID user, LPVOID initHandle, UINT event, LPVOID pData, UINT dataLength) {
  Addin* a = (Addin*)user;
  switch (event) {
    case CHANNEL_EVENT_CONNECTED:
      if (a->ep.pVirtualChannelOpenEx(initHandle, &a->openHandle, a->def.name, ChannelOpenEvent) != CHANNEL_RC_OK) {
        Log("open failed");
        break;
      }
      if (a->pings > 0) {
        static const BYTE hello = 0;
        SendWhole(a, &hello, 1);
      }
      Log("open");
      break;
    case CHANNEL_EVENT_DISCONNECTED:
      a->ep.pVirtualChannelCloseEx(initHandle, a->openHandle);
      Log("closed");
      break;
    case CHANNEL_EVENT_TERMINATED:
      free(a->unit);
      free(a->ping);
      free(a);
      break;
    default:
      break;
  }
}

BOOL VCAPITYPE VirtualChannelEntryEx(PCHANNEL_ENTRY_POINTS_EX pEntryPoints, PVOID pInitHandle) {
  Addin* a = calloc(1, sizeof *a);
  if (!a) return FALSE;
  a->ep = *pEntryPoints;
  a->initHandle = pInitHandle;
  a->pings = getenv("VLCHNL_ADDIN_PINGS") ? atol(getenv("VLCHNL_ADDIN_PINGS")) : 0;
  a->rounds = getenv("VLCHNL_ADDIN_ROUNDS") ? atol(getenv("VLCHNL_ADDIN_ROUNDS")) : 1;
  if (a->rounds < 1) a->rounds = 1;
  strcpy(a->def.name, "VLCHNL");
  a->def.options = CHANNEL_OPTION_INITIALIZED | CHANNEL_OPTION_ENCRYPT_RDP;
  if (a->ep.pVirtualChannelInitEx(a, NULL, pInitHandle, &a->def, 1, VIRTUAL_CHANNEL_VERSION_WIN2000, ChannelInitEvent) !=
      CHANNEL_RC_OK) {
    free(a);
    return FALSE;
  }
  return TRUE;
}
