// Package chacha20 takes the place of golang.org/x/crypto/chacha20 in the Go programs of the
// tests and benchmarks (their GOPATH lists this tree before Debian's), with the part of its API
// that x/crypto/ssh uses. Long streams come from OpenSSL: Go's ChaCha20 has no assembly on
// amd64, which made the service double, not the bridge, the slowest part of every benchmark
// that uses the cipher the bridge prefers. Short ones (an SSH packet's first block, its length,
// a small packet) are made here, where a call into C would cost more than the blocks.
package chacha20

/*
#cgo pkg-config: libcrypto
#include <stdint.h>
#include <string.h>
#include <openssl/evp.h>

// One context per thread (a cgo call runs start to end on one thread, whichever it is),
// keyed afresh on each call: ChaCha20's key setup is a copy of 32 bytes.
static __thread EVP_CIPHER_CTX* ctx;

// XORs n bytes of the keystream that starts offset bytes into the stream of key and nonce
// (block counter 0 at offset 0). Returns 0 on failure.
static int chacha20_xor(const uint8_t* key, const uint8_t* nonce, uint64_t offset,
                        uint8_t* dst, const uint8_t* src, size_t n) {
  uint8_t iv[16];
  uint32_t block = (uint32_t)(offset / 64);
  iv[0] = (uint8_t)block;
  iv[1] = (uint8_t)(block >> 8);
  iv[2] = (uint8_t)(block >> 16);
  iv[3] = (uint8_t)(block >> 24);
  memcpy(iv + 4, nonce, 12);
  if (!ctx) {
    EVP_CIPHER_CTX* fresh = EVP_CIPHER_CTX_new();
    if (!fresh) return 0;
    if (EVP_EncryptInit_ex(fresh, EVP_chacha20(), NULL, NULL, NULL) != 1) {
      EVP_CIPHER_CTX_free(fresh);
      return 0;
    }
    ctx = fresh;
  }
  if (EVP_EncryptInit_ex(ctx, NULL, NULL, key, iv) != 1) return 0;
  int out;
  size_t skip = offset % 64;
  if (skip) {
    uint8_t scratch[64] = {0};
    if (EVP_EncryptUpdate(ctx, scratch, &out, scratch, (int)skip) != 1) return 0;
  }
  while (n > 0) {
    int step = n > (1u << 30) ? (1 << 30) : (int)n;
    if (EVP_EncryptUpdate(ctx, dst, &out, src, step) != 1) return 0;
    dst += step;
    src += step;
    n -= (size_t)step;
  }
  return 1;
}
*/
import "C"

import (
	"encoding/binary"
	"errors"
	"math/bits"
	"unsafe"
)

const (
	// KeySize is the size of the key, in bytes.
	KeySize = 32
	// NonceSize is the size of the nonce, in bytes.
	NonceSize = 12
)

// Up to this many bytes, blocks are made in Go.
const shortStream = 512

// Cipher is a stateful ChaCha20 keystream (RFC 8439), 32-bit block counter, 96-bit nonce.
type Cipher struct {
	key    [KeySize]byte
	nonce  [NonceSize]byte
	offset uint64 // bytes of keystream used

	block      [64]byte // the block of blockIndex, when haveBlock
	blockIndex uint64
	haveBlock  bool
}

// NewUnauthenticatedCipher makes a ChaCha20 stream cipher with the given key and nonce,
// counter at 0.
func NewUnauthenticatedCipher(key, nonce []byte) (*Cipher, error) {
	if len(key) != KeySize {
		return nil, errors.New("chacha20: wrong key size")
	}
	if len(nonce) != NonceSize {
		return nil, errors.New("chacha20: wrong nonce size")
	}
	c := &Cipher{}
	copy(c.key[:], key)
	copy(c.nonce[:], nonce)
	return c, nil
}

// SetCounter sets the block counter; the next keystream byte is the first of that block.
func (c *Cipher) SetCounter(counter uint32) {
	c.offset = uint64(counter) * 64
}

// XORKeyStream XORs each byte of src with the next keystream byte into dst. dst and src may
// be the same slice, but must not otherwise overlap.
func (c *Cipher) XORKeyStream(dst, src []byte) {
	if len(src) == 0 {
		return
	}
	if len(dst) < len(src) {
		panic("chacha20: output smaller than input")
	}
	if (c.offset+uint64(len(src))+63)/64 > 1<<32 {
		panic("chacha20: counter overflow")
	}
	if len(src) <= shortStream {
		c.xorShort(dst[:len(src)], src)
		return
	}
	ok := C.chacha20_xor((*C.uint8_t)(unsafe.Pointer(&c.key[0])), (*C.uint8_t)(unsafe.Pointer(&c.nonce[0])),
		C.uint64_t(c.offset), (*C.uint8_t)(unsafe.Pointer(&dst[0])), (*C.uint8_t)(unsafe.Pointer(&src[0])),
		C.size_t(len(src)))
	if ok == 0 {
		panic("chacha20: OpenSSL failed")
	}
	c.offset += uint64(len(src))
}

func (c *Cipher) xorShort(dst, src []byte) {
	for len(src) > 0 {
		index := c.offset / 64
		if !c.haveBlock || c.blockIndex != index {
			makeBlock(&c.block, &c.key, &c.nonce, uint32(index))
			c.blockIndex, c.haveBlock = index, true
		}
		ks := c.block[c.offset%64:]
		n := len(ks)
		if len(src) < n {
			n = len(src)
		}
		i := 0
		for ; i+8 <= n; i += 8 {
			binary.LittleEndian.PutUint64(dst[i:], binary.LittleEndian.Uint64(src[i:])^binary.LittleEndian.Uint64(ks[i:]))
		}
		for ; i < n; i++ {
			dst[i] = src[i] ^ ks[i]
		}
		dst, src = dst[n:], src[n:]
		c.offset += uint64(n)
	}
}

// makeBlock is the ChaCha20 block function of RFC 8439, section 2.3.
func makeBlock(out *[64]byte, key *[KeySize]byte, nonce *[NonceSize]byte, counter uint32) {
	le := binary.LittleEndian
	s0, s1, s2, s3 := uint32(0x61707865), uint32(0x3320646e), uint32(0x79622d32), uint32(0x6b206574)
	s4, s5, s6, s7 := le.Uint32(key[0:]), le.Uint32(key[4:]), le.Uint32(key[8:]), le.Uint32(key[12:])
	s8, s9, s10, s11 := le.Uint32(key[16:]), le.Uint32(key[20:]), le.Uint32(key[24:]), le.Uint32(key[28:])
	s12, s13, s14, s15 := counter, le.Uint32(nonce[0:]), le.Uint32(nonce[4:]), le.Uint32(nonce[8:])
	x0, x1, x2, x3, x4, x5, x6, x7 := s0, s1, s2, s3, s4, s5, s6, s7
	x8, x9, x10, x11, x12, x13, x14, x15 := s8, s9, s10, s11, s12, s13, s14, s15
	for i := 0; i < 10; i++ {
		x0, x4, x8, x12 = quarterRound(x0, x4, x8, x12)
		x1, x5, x9, x13 = quarterRound(x1, x5, x9, x13)
		x2, x6, x10, x14 = quarterRound(x2, x6, x10, x14)
		x3, x7, x11, x15 = quarterRound(x3, x7, x11, x15)
		x0, x5, x10, x15 = quarterRound(x0, x5, x10, x15)
		x1, x6, x11, x12 = quarterRound(x1, x6, x11, x12)
		x2, x7, x8, x13 = quarterRound(x2, x7, x8, x13)
		x3, x4, x9, x14 = quarterRound(x3, x4, x9, x14)
	}
	for i, v := range [16]uint32{x0 + s0, x1 + s1, x2 + s2, x3 + s3, x4 + s4, x5 + s5, x6 + s6, x7 + s7,
		x8 + s8, x9 + s9, x10 + s10, x11 + s11, x12 + s12, x13 + s13, x14 + s14, x15 + s15} {
		le.PutUint32(out[4*i:], v)
	}
}

func quarterRound(a, b, c, d uint32) (uint32, uint32, uint32, uint32) {
	a += b
	d = bits.RotateLeft32(d^a, 16)
	c += d
	b = bits.RotateLeft32(b^c, 12)
	a += b
	d = bits.RotateLeft32(d^a, 8)
	c += d
	b = bits.RotateLeft32(b^c, 7)
	return a, b, c, d
}
