package main

import (
	"bytes"
	"crypto/ecdsa"
	"crypto/ed25519"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/rsa"
	"crypto/sha256"
	"fmt"
	"io"
	"log"
	"net"

	"corvane/sshpeer"

	"golang.org/x/crypto/ssh"
)

type sshOptions struct {
	hostKeyType    string
	user, password string
	noAuth         bool
	refuseType     string
	openType       string
	openExtra      string
	openCount      int
	openBytes      int64
	globalRequest  string
	channelRequest string
	rekeyThreshold uint64
	stall          bool
	kex, ciphers   string
	macs           string
}

type sshServer struct {
	opts    sshOptions
	config  *ssh.ServerConfig
	hostKey ssh.PublicKey
}

func newHostKey(kind string) (ssh.Signer, error) {
	var key interface{}
	var err error
	switch kind {
	case "ed25519":
		_, key, err = ed25519.GenerateKey(rand.Reader)
	case "rsa":
		key, err = rsa.GenerateKey(rand.Reader, 2048)
	case "ecdsa":
		key, err = ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	case "ecdsa384":
		key, err = ecdsa.GenerateKey(elliptic.P384(), rand.Reader)
	case "ecdsa521":
		key, err = ecdsa.GenerateKey(elliptic.P521(), rand.Reader)
	default:
		return nil, fmt.Errorf("unknown host key type %q", kind)
	}
	if err != nil {
		return nil, err
	}
	return ssh.NewSignerFromKey(key)
}

func newSSHServer(opts sshOptions) (*sshServer, error) {
	signer, err := newHostKey(opts.hostKeyType)
	if err != nil {
		return nil, err
	}
	// Any password passes too where no authentication is asked for: the bridge sends one at once.
	config := &ssh.ServerConfig{NoClientAuth: opts.noAuth, PasswordCallback: func(ssh.ConnMetadata, []byte) (*ssh.Permissions, error) { return nil, nil }}
	config.KeyExchanges = sshpeer.List(opts.kex)
	config.Ciphers = sshpeer.List(opts.ciphers)
	config.MACs = sshpeer.List(opts.macs)
	config.RekeyThreshold = opts.rekeyThreshold
	if !opts.noAuth {
		config.PasswordCallback = func(c ssh.ConnMetadata, pass []byte) (*ssh.Permissions, error) {
			if c.User() == opts.user && string(pass) == opts.password {
				return nil, nil
			}
			return nil, fmt.Errorf("password rejected for %q", c.User())
		}
	}
	config.AddHostKey(signer)
	return &sshServer{opts: opts, config: config, hostKey: signer.PublicKey()}, nil
}

func (s *sshServer) serve(c net.Conn) {
	defer c.Close()
	if s.opts.stall {
		io.WriteString(c, "SSH-2.0-corvane-service\r\n")
		io.Copy(io.Discard, c)
		return
	}
	conn, chans, reqs, err := ssh.NewServerConn(c, s.config)
	if err != nil {
		log.Printf("corvane-service: handshake: %v", err)
		return
	}
	defer conn.Close()
	go ssh.DiscardRequests(reqs)
	report := func(format string, args ...interface{}) {
		conn.SendRequest("corvane-report", false, []byte(fmt.Sprintf(format, args...)))
	}
	if s.opts.globalRequest != "" {
		go func() {
			ok, _, err := conn.SendRequest(s.opts.globalRequest, true, []byte("question"))
			report("global-reply %s %v %v", s.opts.globalRequest, ok, err)
		}()
	}
	if s.opts.openType != "" {
		for i := 0; i < s.opts.openCount; i++ {
			go s.openEcho(conn, i, report)
		}
	}
	for nc := range chans {
		switch nc.ChannelType() {
		case s.opts.refuseType:
			nc.Reject(ssh.Prohibited, "refused by request")
		case "corvane-connect":
			go s.echo(nc, report)
		case "direct-tcpip":
			go forward(nc)
		default:
			nc.Reject(ssh.UnknownChannelType, "unknown channel type")
		}
	}
}

// echo sends back what the client writes, then ends its side once the client has.
func (s *sshServer) echo(nc ssh.NewChannel, report func(string, ...interface{})) {
	ch, reqs, err := nc.Accept()
	if err != nil {
		return
	}
	go ssh.DiscardRequests(reqs)
	if s.opts.channelRequest != "" {
		ok, err := ch.SendRequest(s.opts.channelRequest, true, []byte("question"))
		report("channel-reply %s %v %v", s.opts.channelRequest, ok, err)
	}
	report("echo-extra %x", nc.ExtraData())
	n, _ := io.Copy(ch, ch)
	ch.CloseWrite()
	report("echo-done %d", n)
	ch.Close()
}

// openEcho opens a channel towards the client, sends a known stream and checks that the
// client sends back the same bytes.
func (s *sshServer) openEcho(conn *ssh.ServerConn, i int, report func(string, ...interface{})) {
	ch, reqs, err := conn.OpenChannel(s.opts.openType, []byte(s.opts.openExtra))
	if err != nil {
		report("open-failed %d %v", i, err)
		return
	}
	go ssh.DiscardRequests(reqs)
	sent := sha256.New()
	done := make(chan struct{})
	go func() {
		defer close(done)
		block := make([]byte, 32*1024)
		var seed [32]byte
		seed[0] = byte(i)
		left := s.opts.openBytes
		for left > 0 {
			seed = sha256.Sum256(seed[:])
			for j := 0; j < len(block); j += 32 {
				copy(block[j:], seed[:])
				block[j] ^= byte(j)
			}
			n := int64(len(block))
			if n > left {
				n = left
			}
			sent.Write(block[:n])
			if _, err := ch.Write(block[:n]); err != nil {
				return
			}
			left -= n
		}
		ch.CloseWrite()
	}()
	got := sha256.New()
	n, err := io.Copy(got, ch)
	<-done
	want := sent.Sum(nil)
	if err == nil && n == s.opts.openBytes && bytes.Equal(got.Sum(nil), want) {
		report("open-echo-ok %d %d", i, n)
	} else {
		report("open-echo-mismatch %d %d %v", i, n, err)
	}
	ch.Close()
}

// forward serves "direct-tcpip" (RFC 4254 section 7.2) to loopback targets only, so that
// benchmarks can compare with OpenSSH's "ssh -L" through the same server.
func forward(nc ssh.NewChannel) {
	var target struct {
		Host       string
		Port       uint32
		OriginHost string
		OriginPort uint32
	}
	if err := ssh.Unmarshal(nc.ExtraData(), &target); err != nil || target.Host != "127.0.0.1" {
		nc.Reject(ssh.Prohibited, "loopback targets only")
		return
	}
	c, err := net.Dial("tcp", net.JoinHostPort(target.Host, fmt.Sprint(target.Port)))
	if err != nil {
		nc.Reject(ssh.ConnectionFailed, err.Error())
		return
	}
	ch, reqs, err := nc.Accept()
	if err != nil {
		c.Close()
		return
	}
	go ssh.DiscardRequests(reqs)
	splice(ch, c)
}
