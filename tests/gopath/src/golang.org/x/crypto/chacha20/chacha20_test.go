package chacha20

import (
	"bytes"
	"encoding/hex"
	"math/rand"
	"strings"
	"testing"
)

func unhex(t *testing.T, s string) []byte {
	b, err := hex.DecodeString(strings.Join(strings.Fields(s), ""))
	if err != nil {
		t.Fatal(err)
	}
	return b
}

// RFC 8439, section 2.4.2: the sunscreen text at block counter 1.
func TestRFC8439Encryption(t *testing.T) {
	key := unhex(t, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")
	nonce := unhex(t, "000000000000004a00000000")
	plain := []byte("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.")
	want := unhex(t, `6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b
		f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8
		07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736
		5af90bbf74a35be6b40b8eedf2785e42874d`)
	c, err := NewUnauthenticatedCipher(key, nonce)
	if err != nil {
		t.Fatal(err)
	}
	c.SetCounter(1)
	got := make([]byte, len(plain))
	c.XORKeyStream(got, plain)
	if !bytes.Equal(got, want) {
		t.Fatalf("got %x\nwant %x", got, want)
	}
}

// Short pieces are made in Go, long ones by OpenSSL: cut anywhere, the stream is the same.
func TestPiecesMatchOneLongStream(t *testing.T) {
	r := rand.New(rand.NewSource(1))
	key, nonce := make([]byte, KeySize), make([]byte, NonceSize)
	for round := 0; round < 200; round++ {
		r.Read(key)
		r.Read(nonce)
		src := make([]byte, 1+r.Intn(8*shortStream))
		r.Read(src)
		start := uint32(r.Intn(3))

		whole, _ := NewUnauthenticatedCipher(key, nonce)
		whole.SetCounter(start)
		want := make([]byte, len(src))
		whole.XORKeyStream(want, src)

		pieces, _ := NewUnauthenticatedCipher(key, nonce)
		pieces.SetCounter(start)
		got := append([]byte(nil), src...)
		for at := 0; at < len(got); {
			n := 1 + r.Intn(2*shortStream)
			if r.Intn(4) == 0 {
				n = 1 + r.Intn(70)
			}
			if at+n > len(got) {
				n = len(got) - at
			}
			pieces.XORKeyStream(got[at:at+n], got[at:at+n]) // in place
			at += n
		}
		if !bytes.Equal(got, want) {
			t.Fatalf("round %d (%d bytes from block %d): the pieces differ from the whole", round, len(src), start)
		}
	}
}

func TestRejectsBadSizes(t *testing.T) {
	for _, c := range []struct{ key, nonce int }{{31, 12}, {33, 12}, {32, 8}, {32, 24}} {
		if _, err := NewUnauthenticatedCipher(make([]byte, c.key), make([]byte, c.nonce)); err == nil {
			t.Errorf("key %d, nonce %d: accepted", c.key, c.nonce)
		}
	}
}
