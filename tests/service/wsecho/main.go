// wsecho is the WebSocket peer of the network tests: it echoes, sends scripted messages,
// reports the handshake it saw and the frames it received, or refuses the upgrade.
// It listens on 127.0.0.1 at a free port and prints that port on standard output.
package main

import (
	"bufio"
	"crypto/sha1"
	"encoding/base64"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/gorilla/websocket"
)

var upgrader = websocket.Upgrader{CheckOrigin: func(*http.Request) bool { return true }}

func echo(c *websocket.Conn) {
	for {
		t, msg, err := c.ReadMessage()
		if err != nil {
			return
		}
		if err := c.WriteMessage(t, msg); err != nil {
			return
		}
	}
}

func upgrade(w http.ResponseWriter, r *http.Request) *websocket.Conn {
	c, err := upgrader.Upgrade(w, r, nil)
	if err != nil {
		log.Printf("upgrade: %v", err)
		return nil
	}
	return c
}

// /script?m=b10&m=tabc&m=e&m=w100&m=c1000: binary of 10 bytes, text "abc", an empty binary
// message, a pause of 100 ms, a close message with code 1000; then echo.
func script(w http.ResponseWriter, r *http.Request) {
	c := upgrade(w, r)
	if c == nil {
		return
	}
	defer c.Close()
	for _, m := range r.URL.Query()["m"] {
		if m == "" {
			continue
		}
		var err error
		switch m[0] {
		case 'b':
			n, _ := strconv.Atoi(m[1:])
			b := make([]byte, n)
			for i := range b {
				b[i] = byte(i % 251)
			}
			err = c.WriteMessage(websocket.BinaryMessage, b)
		case 't':
			err = c.WriteMessage(websocket.TextMessage, []byte(m[1:]))
		case 'e':
			err = c.WriteMessage(websocket.BinaryMessage, nil)
		case 'w':
			ms, _ := strconv.Atoi(m[1:])
			time.Sleep(time.Duration(ms) * time.Millisecond)
		case 'c':
			code, _ := strconv.Atoi(m[1:])
			err = c.WriteMessage(websocket.CloseMessage, websocket.FormatCloseMessage(code, "bye"))
		}
		if err != nil {
			return
		}
	}
	echo(c)
}

// /headers: one binary message with the request's headers and host as JSON, then echo.
func headers(w http.ResponseWriter, r *http.Request) {
	c := upgrade(w, r)
	if c == nil {
		return
	}
	defer c.Close()
	b, _ := json.Marshal(map[string]interface{}{"headers": r.Header, "host": r.Host})
	if c.WriteMessage(websocket.BinaryMessage, b) == nil {
		echo(c)
	}
}

// /status/403: an ordinary answer instead of the upgrade.
func status(w http.ResponseWriter, r *http.Request) {
	code, err := strconv.Atoi(strings.TrimPrefix(r.URL.Path, "/status/"))
	if err != nil {
		code = 500
	}
	http.Error(w, "no upgrade here", code)
}

// handUpgrade answers the upgrade itself, so that the caller can write and read raw frames.
func handUpgrade(w http.ResponseWriter, r *http.Request) (net.Conn, *bufio.ReadWriter, bool) {
	h := sha1.New()
	h.Write([]byte(r.Header.Get("Sec-Websocket-Key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"))
	accept := base64.StdEncoding.EncodeToString(h.Sum(nil))
	conn, brw, err := w.(http.Hijacker).Hijack()
	if err != nil {
		return nil, nil, false
	}
	fmt.Fprintf(brw, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n", accept)
	return conn, brw, true
}

// /raw?hex=8203414243: the upgrade, then these bytes in the same write; then it reports
// what the client sends as /frames does, with the payloads of control frames in hex
// ("10/2/true/0fa1"), so a test sees the answers to pings and close messages. A client reads
// nothing after a close message, so with &closed=FILE the report that ends with the client's
// close message is written to FILE instead.
func raw(w http.ResponseWriter, r *http.Request) {
	data, err := hex.DecodeString(r.URL.Query().Get("hex"))
	if err != nil {
		http.Error(w, err.Error(), http.StatusBadRequest)
		return
	}
	conn, brw, ok := handUpgrade(w, r)
	if !ok {
		return
	}
	defer conn.Close()
	brw.Write(data)
	brw.Flush()
	reportFrames(brw, r.URL.Query().Get("closed"))
}

// /frames: the upgrade by hand, then for every message received one binary message that
// lists its frames as opcode/payload length/masked.
func frames(w http.ResponseWriter, r *http.Request) {
	conn, brw, ok := handUpgrade(w, r)
	if !ok {
		return
	}
	defer conn.Close()
	brw.Flush()
	reportFrames(brw, "")
}

// reportFrames reads the client's frames; after each data message, and after each control
// frame, it sends one binary message that lists the frames seen since the last report.
func reportFrames(brw *bufio.ReadWriter, closedFile string) {
	var desc []string
	for {
		var hdr [2]byte
		if _, err := io.ReadFull(brw, hdr[:]); err != nil {
			return
		}
		fin, op, masked := hdr[0]&0x80 != 0, hdr[0]&0x0f, hdr[1]&0x80 != 0
		n := uint64(hdr[1] & 0x7f)
		if n == 126 {
			var l [2]byte
			io.ReadFull(brw, l[:])
			n = uint64(binary.BigEndian.Uint16(l[:]))
		} else if n == 127 {
			var l [8]byte
			io.ReadFull(brw, l[:])
			n = binary.BigEndian.Uint64(l[:])
		}
		var m [4]byte
		if masked {
			io.ReadFull(brw, m[:])
		}
		if op >= 8 {
			payload := make([]byte, n)
			if _, err := io.ReadFull(brw, payload); err != nil {
				return
			}
			for i := range payload {
				payload[i] ^= m[i%4]
			}
			desc = append(desc, fmt.Sprintf("%d/%d/%v/%x", op, n, masked, payload))
		} else {
			if _, err := io.CopyN(io.Discard, brw, int64(n)); err != nil {
				return
			}
			desc = append(desc, fmt.Sprintf("%d/%d/%v", op, n, masked))
		}
		if fin || op >= 8 {
			report := []byte(strings.Join(desc, " "))
			desc = nil
			if op == 8 && closedFile != "" {
				// Renamed into place, so a reader never sees half of it.
				if os.WriteFile(closedFile+".part", report, 0o644) == nil {
					os.Rename(closedFile+".part", closedFile)
				}
				return
			}
			out := []byte{0x82}
			if len(report) < 126 {
				out = append(out, byte(len(report)))
			} else {
				out = append(out, 126, byte(len(report)>>8), byte(len(report)))
			}
			brw.Write(append(out, report...))
			brw.Flush()
			if op == 8 {
				return
			}
		}
	}
}

// /pinged: echoes every message after sending a ping that carries the message's number, and
// answers the message "report" with "pongs N wrong M": the pongs that came back, and those
// that did not carry the number of their ping in order. It reads while it writes, as a real
// peer does, so that a client's pong never waits on the peer's own writes; ?pause=10ms makes
// it pause after each message it reads, so that the client's writes back up.
func pinged(w http.ResponseWriter, r *http.Request) {
	c := upgrade(w, r)
	if c == nil {
		return
	}
	defer c.Close()
	var mu sync.Mutex
	var pongs, wrong int
	c.SetPongHandler(func(data string) error {
		mu.Lock()
		defer mu.Unlock()
		if data != strconv.Itoa(pongs) {
			wrong++
		}
		pongs++
		return nil
	})
	type message struct {
		t   int
		msg []byte
	}
	pause, _ := time.ParseDuration(r.URL.Query().Get("pause"))
	out := make(chan message, 1024)
	go func() {
		defer close(out)
		for {
			t, msg, err := c.ReadMessage()
			if err != nil {
				return
			}
			out <- message{t, msg}
			time.Sleep(pause)
		}
	}()
	sent := 0
	for m := range out {
		if string(m.msg) == "report" {
			mu.Lock()
			m.msg = []byte(fmt.Sprintf("pongs %d wrong %d", pongs, wrong))
			mu.Unlock()
		} else {
			if err := c.WriteControl(websocket.PingMessage, []byte(strconv.Itoa(sent)), time.Now().Add(10*time.Second)); err != nil {
				return
			}
			sent++
		}
		if err := c.WriteMessage(m.t, m.msg); err != nil {
			return
		}
	}
}

// /http/echo: the request as JSON (method, body, headers, host). /http/redirect?code=302&to=U:
// a redirect. /http/loop: redirects to itself for ever. /http/status/418: that status with a
// body. /http/big?n=N: a body of N bytes. /http/silent: no answer at all. /http/raw?answer=A:
// A as it stands, then the connection closes.
func plainHTTP(w http.ResponseWriter, r *http.Request) {
	q := r.URL.Query()
	switch {
	case r.URL.Path == "/http/echo":
		body, _ := io.ReadAll(r.Body)
		w.Header().Set("Content-Type", "application/json")
		w.Header().Add("X-Echo", "one")
		w.Header().Add("X-Echo", "two")
		json.NewEncoder(w).Encode(map[string]interface{}{
			"method": r.Method, "body": string(body), "headers": r.Header, "host": r.Host, "uri": r.RequestURI})
	case r.URL.Path == "/http/redirect":
		code, _ := strconv.Atoi(q.Get("code"))
		http.Redirect(w, r, q.Get("to"), code)
	case r.URL.Path == "/http/loop":
		http.Redirect(w, r, "/http/loop", http.StatusFound)
	case strings.HasPrefix(r.URL.Path, "/http/status/"):
		code, _ := strconv.Atoi(strings.TrimPrefix(r.URL.Path, "/http/status/"))
		w.WriteHeader(code)
		fmt.Fprintf(w, "status %d", code)
	case r.URL.Path == "/http/big":
		n, _ := strconv.Atoi(q.Get("n"))
		w.Write(make([]byte, n))
	case r.URL.Path == "/http/silent":
		time.Sleep(time.Minute)
	case r.URL.Path == "/http/raw":
		conn, _, err := w.(http.Hijacker).Hijack()
		if err != nil {
			return
		}
		conn.Write([]byte(q.Get("answer")))
		conn.Close()
	}
}

// /bad101: status 101 with a Sec-WebSocket-Accept that does not match the key.
func bad101(w http.ResponseWriter, r *http.Request) {
	conn, brw, err := w.(http.Hijacker).Hijack()
	if err != nil {
		return
	}
	defer conn.Close()
	fmt.Fprintf(brw, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: d3Jvbmc=\r\n\r\n")
	brw.Flush()
	time.Sleep(time.Second)
}

func main() {
	cert := flag.String("tls-cert", "", "serve TLS with this certificate (PEM)")
	key := flag.String("tls-key", "", "the certificate's key (PEM)")
	sub := flag.String("subprotocol", "", "subprotocol to accept")
	flag.Parse()
	if *sub != "" {
		upgrader.Subprotocols = []string{*sub}
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/echo", func(w http.ResponseWriter, r *http.Request) {
		if c := upgrade(w, r); c != nil {
			defer c.Close()
			echo(c)
		}
	})
	mux.HandleFunc("/script", script)
	mux.HandleFunc("/headers", headers)
	mux.HandleFunc("/status/", status)
	mux.HandleFunc("/frames", frames)
	mux.HandleFunc("/raw", raw)
	mux.HandleFunc("/pinged", pinged)
	mux.HandleFunc("/bad101", bad101)
	mux.HandleFunc("/http/", plainHTTP)
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		log.Fatal(err)
	}
	fmt.Fprintf(os.Stdout, "%d\n", l.Addr().(*net.TCPAddr).Port)
	os.Stdout.Sync()
	srv := &http.Server{Handler: mux}
	if *cert != "" {
		err = srv.ServeTLS(l, *cert, *key)
	} else {
		err = srv.Serve(l)
	}
	log.Fatal(err)
}
