#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (small, well-formed records)."""
import os, struct, sys

def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        hdr = bytes([tag, n])
    else:
        b = n.to_bytes((n.bit_length() + 7) // 8, 'big')
        hdr = bytes([tag, 0x80 | len(b)]) + b
    return hdr + content

def seq(*items): return tlv(0x30, b''.join(items))
def uint(v):
    b = v.to_bytes(max(1, (v.bit_length() + 7) // 8), 'big')
    return tlv(0x02, (b'\0' + b) if b[0] & 0x80 else b)
def octets(b): return tlv(0x04, b)
def guid(b=bytes(range(16))): return octets(b)
def bmp(s): return tlv(0x1E, (s + '\0').encode('utf-16-be'))
def utc(s='240305123456Z'): return tlv(0x17, s.encode())
def gen(s='19491231235959Z'): return tlv(0x18, s.encode())
def ia5(s): return tlv(0x16, s.encode() + b'\0')

ai = seq(guid(), uint(1), utc())
si = seq(bmp('name'), guid(), uint(0))
asn = {
    'empty': seq(),
    'kinds': seq(guid(), uint(0), uint(0xFFFFFFFF), tlv(0x02, b'\xff'), bmp('ab'), ia5('1.5'), octets(b'\1\2'), utc(), gen()),
    'nested': seq(seq(uint(5), bmp('in')), uint(6)),
    'long': seq(octets(b'\x11' * 200)),
    'strings': seq(tlv(0x13, b'ABC'), tlv(0x0C, b'\xc3\xa9'), tlv(0x1C, b'\0\1\xf6\0')),
}
header = seq(uint(3), uint(2), guid(), guid(), uint(0x30000))
records = {
    'db_current': seq(uint(0x10050002), utc(), bmp('DOMAIN\\bob'), uint(3), bmp('pin'), octets(b'\5\6\7')),
    'db_4': seq(ai, guid(), bmp('old'), octets(b'\5\6\7')),
    'db_3': seq(seq(ai, si, uint(9), octets(b'\5\6\7'))),
    'bio': seq(seq(header, uint(5)), octets(b'\1\2\3\4\5')),
    'cred': seq(uint(5), bmp('alice'), uint(7), uint(9), octets(b'\xaa\xbb')),
    'fp': seq(uint(4), octets(b'\1\2\3')),
    'vloa': b'VLOA' + seq(uint(4), octets(seq(octets(b'\1' * 8), octets(b'\2\3\4')))),
}
def var(t, *items): return seq(uint(t), *items)
evheader = seq(guid(), utc(), uint(2), uint(4), uint(0xFFFFFFFF), guid(bytes(16)))
def param(i, v): return seq(uint(i), v)
operevent = {
    'bare': seq(evheader),
    'scalars': seq(evheader, param(5, var(4, uint(80))), param(1, var(8, octets(b'\1\2'))),
                   param(2, var(2, bmp('x'))), param(3, var(6, ia5('0.5'))), param(4, var(9, uint(2**64 - 1)))),
    'array': seq(evheader, param(0, var(11, uint(2), var(3, uint(1)), var(11, uint(1), var(1, tlv(0x02, b'\xfe')))))),
    'session': seq(seq(guid(), utc(), uint(3), uint(0), uint(0), guid(bytes(16))),
                   param(4, var(3, uint(1))), param(4, var(3, uint(7)))),
}
slot = bmp('{0123ABCD-4567-89EF-0123-456789ABCDEF}')
marshal = {
    'plain': seq(slot, uint(7)),
    'keyed': seq(slot, tlv(0x02, b'\xff\xff\xff\xff'), octets(bytes(range(32)))),
    'big_number': seq(slot, tlv(0x02, b'\x01\x00\x00\x00\x00')),
}
sddl = {
    'full': b'O:SYG:BAD:P(A;OICI;GA;;;SY)(D;;0x1;;;S-1-22-2-65534)(A;;GR;;;WD)S:(ML;;NW;;;LW)',
    'dacl': b'D:(A;;0x3;;;S-1-5-21-1-2-3-1000)(A;;FA;;;BA)',
    'sid': b'S-1-5-32-544',
    'empty_dacl': b'O:BAD:',
}
def raw_image(w, h, bits=8):
    words = [112 + w * h, 0, 1, 0, 0xABCDEF, 0, 0, 0, 100, 0, 112, 1, 0, 0, 1, 2, w, h, 500, 500, bits, 2, 8, 2, 0, 1, 0, 0]
    return struct.pack('<28I', *words) + bytes((x * 7 + y * 13) & 0xFF for y in range(h) for x in range(w))
samples = {
    'grey': raw_image(6, 4),
    'odd_width': raw_image(7, 3),
    'one_bit': raw_image(40, 2, 1),
    'four_bit': raw_image(9, 2, 4),
    'no_rows': raw_image(5, 0),
    'short': raw_image(6, 4)[:100],
}
# Channel input: reads of [16-bit little-endian length][chunk], chunk = header + data.
def chunk(total, flags, data): return struct.pack('<II', total, flags) + data
def reads(*chunks): return b''.join(struct.pack('<H', len(c)) + c for c in chunks)
def chmsg(t, payload=None): return seq(uint(t), *([octets(payload)] if payload is not None else []))
client_info = seq(uint(4), *[uint(i) for i in range(13)], *[uint(0)] * 5, bmp('SP1'), uint(0), uint(0), uint(0),
                  uint(0), uint(0), *[uint(0x80000000 + i) for i in range(13)])
big = chmsg(0, bytes(range(256)) * 8)
vlchnl = {
    'whole_disconnect': reads(chunk(5, 3, chmsg(2))),
    'connect': reads(chunk(len(chmsg(1, client_info)), 3, chmsg(1, client_info))),
    'kiosk': reads(chunk(len(chmsg(3, seq(bmp('kiosk'), bmp('pw')))), 3, chmsg(3, seq(bmp('kiosk'), bmp('pw'))))),
    'three_chunks': reads(chunk(len(big), 1, big[:1600]), chunk(len(big), 0, big[1600:1700]),
                          chunk(len(big), 2, big[1700:])),
    'stray_and_oversize': reads(chunk(9, 0, b'abc'), chunk(0x400001, 1, b'x' * 16), chunk(0x400001, 2, b'y')),
    'short_read': reads(b'\1\2\3'),
}
def u32(v): return struct.pack('<I', v)
def wstr(s): return u32(len(s) + 1) + (s + '\0').encode('utf-16-le')
def arr(b): return u32(len(b)) + b
card_rpc_request = {
    'changepin': b'\x00' + wstr('R') + wstr('1234') + wstr('5678'),
    'readers': b'\x01',
    'putdata': b'\x03' + wstr('R') + wstr('') + u32(0) + u32(2) + arr(b'\xaa\xbb') + wstr('Page'),
    'getdata': b'\x04' + wstr('R') + wstr('') + u32(0) + u32(0x80000000) + wstr('CardID'),
    'checkdata': b'\x05' + wstr('R') + wstr('1') + u32(2) + u32(1) + arr(b'\x30') + wstr('PublicKey'),
    'sign': b'\x08' + wstr('R') + wstr('1234') + u32(0) + u32(3) + arr(b'abc'),
    'subscribe': b'\x0c' + wstr('/usr/bin/x') + u32(9) + u32(2) + u32(4) + arr(b'\1\2\3\4'),
    'cardinfo': b'\x0e' + wstr('R') + u32(1),
    'process': b'\x12' + wstr('Enroll') + wstr('R') + u32(0) + u32(1) + arr(b'\x01'),
    'size_mismatch': b'\x03' + wstr('R') + wstr('') + u32(0) + u32(5) + arr(b'\xaa'),
    'unterminated': b'\x02' + u32(2) + 'ab'.encode('utf-16-le'),
}
seosdata = {
    'record': seq(uint(1), bmp('Virtual PCD 00 00'), bmp('alice'), bmp('CORP'), bmp(''), octets(bytes(range(8))),
                  octets(b'\x5a' * 20)),
    'two_items': seq(uint(1), bmp('R')),
    'version_256': seq(tlv(0x02, b'\x01\x00'), bmp('R')),
    'card_value': seq(octets(b''), octets(b'')),
    'card_value_empty': seq(),
    'extra_items': seq(octets(b'\1\2'), octets(b'\3'), octets(b'\4'), uint(7)),
    'mistyped': seq(bmp('x'), uint(1), octets(b'\1'), ia5('y'), uint(2), bmp('z'), uint(3)),
}
import base64, json
def b64u(b): return base64.urlsafe_b64encode(b).rstrip(b'=')
def jtext(o): return (json.dumps(o, sort_keys=True, separators=(',', ':')) + '\n').encode()
fir = jtext({'Version': 1, 'Options': 0, 'Data': b64u(b'a:120,b:80').decode()}).decode()
sample = {'Version': 1, 'Header': {'Factor': 256, 'Format': {'FormatOwner': 0, 'FormatID': 0}, 'Type': 1,
                                   'Purpose': 0, 'Quality': 0, 'Encryption': 0}, 'Data': fir}
def bcred(extra):
    return b64u(jtext({'id': '00000000-0000-0000-0000-000000000042', 'data': b64u(jtext(extra)).decode()}))
strong = {'id': 'D1A1F561-E14A-4699-9138-2EB523E132CC', 'data': b64u(b'secret').decode()}
def bc(captures): return {'id': '193C41F6-5CF6-4525-84CC-223603DAC9AB', 'data': b64u(captures).decode()}
behavior_credential = {
    'chain': bcred({'StrongToken': strong, 'BCToken': bc(jtext([sample, sample]))}),
    'with_record': bcred({'StrongToken': strong, 'BCToken': bc(jtext([sample])), 'BCRecord': 'eyJ9'}),
    'empty_array': bcred({'StrongToken': strong, 'BCToken': bc(b'[]')}),
    'braced_id': bcred({'StrongToken': {'id': '{D1A1F561-E14A-4699-9138-2EB523E132CC}', 'data': ''},
                        'BCToken': bc(b'{}')}),
    'fir': fir.encode(),
}
def record_blob(rec): return b64u(jtext(rec)).decode().encode('utf-16-le') + b'\0\0'
rec = record_blob({'Version': 1, 'Score': 70, 'Options': 7, 'timeStamp': 133000000000000000,
                   'Data': b64u('S7|a=100.000'.encode('utf-16-le') + b'\0\0').decode()})
behavior_map = {
    'map': seq(bmp('Tok.'), uint(2), bmp('Tok.a'), octets(b'A'), bmp('Tok.b'), octets(b'')),
    'map_empty_prefix': seq(bmp(''), uint(1), bmp('Behavior'), octets(rec)),
    'map_short': seq(bmp(''), uint(3), bmp('x'), octets(b'1')),
    'item': seq(octets(rec), octets(bytes(32))),
    'record_blob': rec,
}
top = os.path.dirname(os.path.abspath(__file__))
for sub, items in (('asn', asn), ('records', records), ('operevent', operevent), ('marshal', marshal), ('sddl', sddl),
                   ('samples', samples), ('vlchnl', vlchnl), ('card_rpc_request', card_rpc_request),
                   ('seosdata', seosdata), ('behavior_credential', behavior_credential),
                   ('behavior_map', behavior_map)):
    d = os.path.join(sys.argv[1] if len(sys.argv) > 1 else os.path.join(top, 'corpus'), sub)
    os.makedirs(d, exist_ok=True)
    for name, data in items.items():
        with open(os.path.join(d, name), 'wb') as f:
            f.write(data)
