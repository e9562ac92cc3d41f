/* The channel relay: links into an RDP server built on FreeRDP and carries the VLCHNL
 * channel of one connected peer to the host, one SOCK_SEQPACKET record per channel read
 * and per channel write, over the host's relay socket. The host learns the session from
 * the kernel's word on the server process; nothing the relay says names one.
 *
 *   vlchnl_relay_attach(client->vcm, NULL, &relay);   after the peer has connected
 *   vlchnl_relay_detach(relay);                       before its channel manager closes
 *
 * The relay reconnects to the host's socket when the host restarts (after 500 ms, twice as
 * long after each failed or refused connection, at most 30 s); what the peer writes while
 * no host listens is dropped. */
#ifndef VLCHNL_RELAY_H
#define VLCHNL_RELAY_H

#include <winpr/wtypes.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VLCHNL_RELAY_API __attribute__((visibility("default")))

typedef struct vlchnl_relay vlchnl_relay;

/* Opens VLCHNL on the peer's channel manager vcm and starts forwarding. socketPath NULL:
 * <run>/vlchnl/relay.sock. S_OK with *relay set; E_INVALIDARG for a null vcm or relay,
 * HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when the peer has not joined the channel, another
 * failure HRESULT when the relay cannot start. */
VLCHNL_RELAY_API HRESULT vlchnl_relay_attach(HANDLE vcm, const char* socketPath, vlchnl_relay** relay);

/* The bare channel, a floor for measurements: answers every read of the peer's VLCHNL
 * channel with the same bytes, inside the server process; no host is involved. */
VLCHNL_RELAY_API HRESULT vlchnl_relay_attach_echo(HANDLE vcm, vlchnl_relay** relay);

/* Stops forwarding, closes the channel and frees the relay (NULL: nothing). */
VLCHNL_RELAY_API HRESULT vlchnl_relay_detach(vlchnl_relay* relay);

#ifdef __cplusplus
}
#endif
#endif
