// wspeer is the Go side of the WebSocket throughput benchmark. With -serve it runs one SSH
// server (golang.org/x/crypto/ssh, no authentication, echoing "corvane-connect" channels)
// reachable over plain TCP and over a WebSocket at /ssh (gorilla's default buffers), and
// prints both ports on its first line. With -dial it is the Go client measured beside ours:
// SSH over gorilla/websocket with 1024-byte read and write buffers, as the bridge dials; it
// prints the seconds of each echo run, one per line.
package main

import (
	"crypto/ed25519"
	"crypto/rand"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"time"

	"corvane/sshpeer"

	"github.com/gorilla/websocket"
	"golang.org/x/crypto/ssh"
)

func serveSSH(c net.Conn, config *ssh.ServerConfig) {
	defer c.Close()
	conn, chans, reqs, err := ssh.NewServerConn(c, config)
	if err != nil {
		return
	}
	defer conn.Close()
	go ssh.DiscardRequests(reqs)
	for nc := range chans {
		if nc.ChannelType() != "corvane-connect" {
			nc.Reject(ssh.UnknownChannelType, "unknown channel type")
			continue
		}
		ch, creqs, err := nc.Accept()
		if err != nil {
			continue
		}
		go ssh.DiscardRequests(creqs)
		go func() {
			io.Copy(ch, ch)
			ch.CloseWrite()
			ch.Close()
		}()
	}
}

func serve(ciphers string) error {
	_, key, err := ed25519.GenerateKey(rand.Reader)
	if err != nil {
		return err
	}
	signer, err := ssh.NewSignerFromKey(key)
	if err != nil {
		return err
	}
	config := &ssh.ServerConfig{NoClientAuth: true, PasswordCallback: func(ssh.ConnMetadata, []byte) (*ssh.Permissions, error) { return nil, nil }}
	config.Ciphers = sshpeer.List(ciphers)
	config.AddHostKey(signer)

	tcpLn, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return err
	}
	wsLn, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return err
	}
	fmt.Printf("%d %d\n", tcpLn.Addr().(*net.TCPAddr).Port, wsLn.Addr().(*net.TCPAddr).Port)
	os.Stdout.Sync()
	go func() {
		for {
			c, err := tcpLn.Accept()
			if err != nil {
				log.Fatalf("wspeer: accept: %v", err)
			}
			go serveSSH(c, config)
		}
	}()
	upgrader := websocket.Upgrader{CheckOrigin: func(*http.Request) bool { return true }}
	mux := http.NewServeMux()
	mux.HandleFunc("/ssh", func(w http.ResponseWriter, r *http.Request) {
		ws, err := upgrader.Upgrade(w, r, nil)
		if err != nil {
			return
		}
		serveSSH(sshpeer.NewWSConn(ws), config)
	})
	return http.Serve(wsLn, mux)
}

// echoOnce opens one channel and writes n bytes while reading their echo; it returns the
// time from the first write to the last byte back.
func echoOnce(client *ssh.Client, n int64) (time.Duration, error) {
	ch, reqs, err := client.OpenChannel("corvane-connect", nil)
	if err != nil {
		return 0, err
	}
	go ssh.DiscardRequests(reqs)
	defer ch.Close()
	start := time.Now()
	go func() {
		buf := make([]byte, 64*1024)
		for sent := int64(0); sent < n; sent += int64(len(buf)) {
			if _, err := ch.Write(buf); err != nil {
				return
			}
		}
		ch.CloseWrite()
	}()
	got, err := io.CopyBuffer(io.Discard, io.LimitReader(ch, n), make([]byte, 64*1024))
	if err != nil {
		return 0, err
	}
	if got != n {
		return 0, fmt.Errorf("echoed %d of %d bytes", got, n)
	}
	return time.Since(start), nil
}

func dial(url string, ciphers string, n int64, reps int) error {
	for i := 0; i < reps; i++ {
		d := websocket.Dialer{ReadBufferSize: 1024, WriteBufferSize: 1024}
		ws, _, err := d.Dial(url, nil)
		if err != nil {
			return err
		}
		config := &ssh.ClientConfig{User: "corvane", HostKeyCallback: ssh.InsecureIgnoreHostKey()}
		config.Ciphers = sshpeer.List(ciphers)
		sconn, chans, reqs, err := ssh.NewClientConn(sshpeer.NewWSConn(ws), "127.0.0.1", config)
		if err != nil {
			return err
		}
		client := ssh.NewClient(sconn, chans, reqs)
		took, err := echoOnce(client, n)
		client.Close()
		if err != nil {
			return err
		}
		fmt.Printf("%.6f\n", took.Seconds())
	}
	return nil
}

func main() {
	serveMode := flag.Bool("serve", false, "serve SSH over TCP and over a WebSocket; print both ports")
	url := flag.String("dial", "", "WebSocket URL of a -serve peer to measure Go's client against")
	ciphers := flag.String("ciphers", "", "comma-separated ciphers to offer")
	bytes := flag.Int64("bytes", 128<<20, "bytes echoed per run")
	reps := flag.Int("reps", 1, "runs, each on a new connection")
	flag.Parse()
	var err error
	switch {
	case *serveMode:
		err = serve(*ciphers)
	case *url != "":
		err = dial(*url, *ciphers, *bytes, *reps)
	default:
		err = fmt.Errorf("one of -serve or -dial is needed")
	}
	if err != nil {
		log.Fatalf("wspeer: %v", err)
	}
}
