package main

import (
	"bufio"
	"crypto/ed25519"
	"crypto/rand"
	"fmt"
	"io"
	"net"
	"net/http"
	"reflect"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"corvane/sshpeer"

	"github.com/gorilla/websocket"
	"golang.org/x/crypto/ssh"
)

// tunnelOptions switch what the double's WebSocket tunnel endpoints do.
type tunnelOptions struct {
	user, password   string
	refusePassword   bool
	cdpTarget        string // "echo" or host:port that CDP channels are joined to
	marionetteTarget string
	foxdriverTarget  string
	textMessage      bool          // send a text message before the SSH identification
	textFlood        int           // send this many empty text messages before the SSH identification
	upgradeDelay     time.Duration // wait this long before answering the upgrade
	stallHandshake   bool          // complete the upgrade, then never speak SSH
	closeAfter       time.Duration // close each tunnel's WebSocket this long after its SSH handshake
	faultEndpoint    string        // upgradeDelay and closeAfter apply to this endpoint's tunnels only; empty: all
	closeMessage     string        // "CODE:TEXT": a close message sent on each tunnel right after its SSH handshake
	requests         bool          // send requests that want replies, and log the replies
	wsBuffer         int           // WebSocket write buffer bytes (gorilla still sends each message as one frame)
	ciphers          string        // comma-separated ciphers the tunnels offer; empty: Go's defaults
	dataPacketBytes  int           // channel data towards the bridge in packets of this size; 0: as it comes
	ignoreOpens      bool          // never answer the channel opens of the bridge
	dropCDP          string        // "AT:COUNT": leave out COUNT bytes of each CDP channel's data towards the bridge, AT bytes in
}

func (o *tunnelOptions) register(fs interface {
	BoolVar(*bool, string, bool, string)
	IntVar(*int, string, int, string)
	StringVar(*string, string, string, string)
	DurationVar(*time.Duration, string, time.Duration, string)
}) {
	fs.StringVar(&o.user, "tunnel-user", "", "SSH user the tunnels accept")
	fs.StringVar(&o.password, "tunnel-password", "", "SSH password the tunnels accept")
	fs.BoolVar(&o.refusePassword, "refuse-password", false, "refuse every SSH password on the tunnels")
	fs.StringVar(&o.cdpTarget, "cdp-target", "echo", "where CDP channels go: echo or host:port")
	fs.StringVar(&o.marionetteTarget, "marionette-target", "echo", "where Marionette channels go: echo or host:port")
	fs.StringVar(&o.foxdriverTarget, "foxdriver-target", "echo", "where FoxDriver channels go: echo or host:port")
	fs.BoolVar(&o.textMessage, "text-message", false, "send a text message first on every tunnel")
	fs.IntVar(&o.textFlood, "text-flood", 0, "send this many empty text messages first on every tunnel")
	fs.DurationVar(&o.upgradeDelay, "upgrade-delay", 0, "delay before answering a tunnel's upgrade")
	fs.BoolVar(&o.stallHandshake, "stall-handshake", false, "never speak SSH on a tunnel")
	fs.DurationVar(&o.closeAfter, "close-after", 0, "close each tunnel this long after its SSH handshake")
	fs.StringVar(&o.faultEndpoint, "fault-endpoint", "", "-upgrade-delay and -close-after apply to the tunnels of this endpoint only (cdptunnel, proxytunnel, ...)")
	fs.StringVar(&o.closeMessage, "close-message", "", "CODE:TEXT: send this close message on each tunnel after its SSH handshake")
	fs.BoolVar(&o.requests, "requests", false, "send global and channel requests that want replies")
	fs.IntVar(&o.wsBuffer, "ws-buffer", 1024, "WebSocket write buffer bytes on the tunnels")
	fs.StringVar(&o.ciphers, "tunnel-ciphers", "", "comma-separated ciphers the tunnels offer")
	fs.IntVar(&o.dataPacketBytes, "data-packet-bytes", 0, "write channel data towards the bridge N bytes to a packet (0: as it comes)")
	fs.BoolVar(&o.ignoreOpens, "ignore-channel-opens", false, "never answer the channel opens of the bridge")
	fs.StringVar(&o.dropCDP, "drop-cdp-bytes", "", "AT:COUNT: leave out COUNT bytes of each CDP channel's data towards the bridge, AT bytes in")
}

type tunnels struct {
	opts         tunnelOptions
	api          *api
	config       *ssh.ServerConfig
	upgrader     websocket.Upgrader
	closeMessage []byte // the payload of -close-message
	dropAt       int64  // -drop-cdp-bytes
	dropCount    int64
}

func newTunnels(opts tunnelOptions, a *api) (*tunnels, error) {
	_, key, err := ed25519.GenerateKey(rand.Reader)
	if err != nil {
		return nil, err
	}
	signer, err := ssh.NewSignerFromKey(key)
	if err != nil {
		return nil, err
	}
	t := &tunnels{opts: opts, api: a}
	if opts.closeMessage != "" {
		code, text, _ := strings.Cut(opts.closeMessage, ":")
		n, err := strconv.Atoi(code)
		if err != nil {
			return nil, fmt.Errorf("-close-message %q: want CODE:TEXT", opts.closeMessage)
		}
		t.closeMessage = websocket.FormatCloseMessage(n, text)
	}
	if opts.dropCDP != "" {
		at, count, _ := strings.Cut(opts.dropCDP, ":")
		var errAt, errCount error
		t.dropAt, errAt = strconv.ParseInt(at, 10, 64)
		t.dropCount, errCount = strconv.ParseInt(count, 10, 64)
		if errAt != nil || errCount != nil || t.dropAt < 0 || t.dropCount <= 0 {
			return nil, fmt.Errorf("-drop-cdp-bytes %q: want AT:COUNT, AT >= 0 and COUNT > 0", opts.dropCDP)
		}
	}
	t.config = &ssh.ServerConfig{
		ServerVersion: "SSH-2.0-corvane-service",
		PasswordCallback: func(c ssh.ConnMetadata, pass []byte) (*ssh.Permissions, error) {
			if opts.refusePassword || c.User() != opts.user || string(pass) != opts.password {
				return nil, fmt.Errorf("password refused")
			}
			return nil, nil
		},
	}
	t.config.Ciphers = sshpeer.List(opts.ciphers)
	t.config.Rand = &lockedReader{r: bufio.NewReaderSize(rand.Reader, 64<<10)}
	t.config.AddHostKey(signer)
	t.upgrader = websocket.Upgrader{
		// The read buffer is not seen on the wire; a large one takes many of the bridge's
		// 1 KiB frames per system call.
		ReadBufferSize:  64 << 10,
		WriteBufferSize: opts.wsBuffer,
		Subprotocols:    []string{"corvane-v0.1"},
		CheckOrigin:     func(*http.Request) bool { return true },
	}
	return t, nil
}

// faulty tells whether the tunnels of endpoint get the faults the options ask for.
func (t *tunnels) faulty(endpoint string) bool {
	return t.opts.faultEndpoint == "" || t.opts.faultEndpoint == endpoint
}

// endpoint names the tunnel a path asks for, and its session id.
func tunnelEndpoint(path string) (id, endpoint string, ok bool) {
	parts := strings.Split(path, "/")
	if len(parts) < 4 || parts[len(parts)-3] != "cypress" || parts[len(parts)-4] != "connect" {
		return "", "", false
	}
	switch endpoint = parts[len(parts)-1]; endpoint {
	case "cdptunnel", "foxdrivertunnel", "marionettetunnel", "proxytunnel":
		return parts[len(parts)-2], endpoint, true
	}
	return "", "", false
}

func (t *tunnels) serve(w http.ResponseWriter, r *http.Request, id, endpoint string) {
	if t.faulty(endpoint) {
		time.Sleep(t.opts.upgradeDelay)
	}
	ws, err := t.upgrader.Upgrade(w, r, nil)
	if err != nil {
		return
	}
	t.api.note("upgrade", endpoint, map[string]interface{}{"session": id, "subprotocol": ws.Subprotocol()})
	if t.opts.textMessage {
		ws.WriteMessage(websocket.TextMessage, []byte("hello from the double\r\n"))
	}
	for i := 0; i < t.opts.textFlood; i++ {
		if ws.WriteMessage(websocket.TextMessage, nil) != nil {
			break
		}
	}
	conn := sshpeer.NewWSConn(ws)
	defer conn.Close()
	if t.opts.stallHandshake {
		io.Copy(io.Discard, conn)
		return
	}
	sconn, chans, reqs, err := ssh.NewServerConn(conn, t.config)
	if err != nil {
		t.api.note("ssh-failed", endpoint, map[string]interface{}{"error": err.Error()})
		return
	}
	defer sconn.Close()
	t.api.note("ssh", endpoint, map[string]interface{}{"clientVersion": string(sconn.ClientVersion()), "user": sconn.User()})
	go t.replies(endpoint, reqs)
	if t.opts.requests {
		ok, _, err := sconn.SendRequest("probe@corvane", true, nil)
		t.api.note("global-reply", endpoint, map[string]interface{}{"ok": ok, "error": fmt.Sprint(err)})
	}
	if t.closeMessage != nil {
		ws.WriteControl(websocket.CloseMessage, t.closeMessage, time.Now().Add(5*time.Second))
	}
	if t.opts.closeAfter > 0 && t.faulty(endpoint) {
		time.AfterFunc(t.opts.closeAfter, func() {
			t.api.note("tunnel-dropped", endpoint, map[string]interface{}{"session": id})
			conn.Close()
		})
	}
	if endpoint == "proxytunnel" {
		t.serveProxy(sconn, chans, id)
		return
	}
	target := map[string]string{"cdptunnel": t.opts.cdpTarget, "marionettetunnel": t.opts.marionetteTarget,
		"foxdrivertunnel": t.opts.foxdriverTarget}[endpoint]
	if browser := remoteBrowsers.target(id, endpoint); browser != "" {
		target = browser
	}
	var head headForwarder
	if hp, ok := remoteBrowsers.hostPort(id, endpoint); ok {
		head = func(from io.Reader, to io.Writer) (io.Reader, error) { return t.forwardHead(hp, endpoint, from, to) }
	}
	// With -ignore-channel-opens the opens are kept, neither accepted nor rejected, for as long
	// as the connection lives.
	var unanswered []ssh.NewChannel
	for nc := range chans {
		window, maxPacket := announced(nc)
		t.api.note("channel", endpoint, map[string]interface{}{"type": nc.ChannelType(), "extra": len(nc.ExtraData()),
			"window": window, "maxPacket": maxPacket})
		if t.opts.ignoreOpens {
			unanswered = append(unanswered, nc)
			continue
		}
		if nc.ChannelType() != "corvane-connect" {
			nc.Reject(ssh.UnknownChannelType, "unknown channel type")
			continue
		}
		ch, creqs, err := nc.Accept()
		if err != nil {
			continue
		}
		go t.replies(endpoint+"/channel", creqs)
		if t.opts.requests {
			ok, err := ch.SendRequest("probe@corvane", true, nil)
			t.api.note("channel-reply", endpoint, map[string]interface{}{"ok": ok, "error": fmt.Sprint(err)})
		}
		sent := &countingWriter{w: ch}
		toBridge := t.toBridge(sent)
		if endpoint == "cdptunnel" && t.dropCount > 0 {
			toBridge = &gapWriter{w: toBridge, at: t.dropAt, count: t.dropCount}
		}
		go func() {
			join(ch, toBridge, target, head)
			t.api.note("channel-end", endpoint, map[string]interface{}{"sent": sent.n.Load()})
		}()
	}
}

// headForwarder copies the first request head of a channel from the bridge to the browser, as
// the browser must see it, and returns the reader of what follows.
type headForwarder func(from io.Reader, to io.Writer) (io.Reader, error)

// hostPort is a port as the bridge's clients name it in their Host header, and as the browser
// behind the tunnel has it.
type hostPort struct{ asked, own int }

// maxHeadLine bounds a line of the request head the double reads; a longer one, or a head
// that never ends, goes on to the browser as it came.
const maxHeadLine = 16 << 10

// forwardHead forwards a request head with the port of its Host header changed from the one
// the bridge's clients name to the browser's own. The host name stays as it came, and the
// other headers, Origin among them: the browser checks those itself.
func (t *tunnels) forwardHead(hp hostPort, endpoint string, from io.Reader, to io.Writer) (io.Reader, error) {
	r := bufio.NewReaderSize(from, maxHeadLine)
	var head []byte
	var host, sent string
	for {
		line, err := r.ReadSlice('\n')
		if err != nil {
			// Not a request head that ends: on as it came.
			_, werr := to.Write(append(head, line...))
			return r, werr
		}
		if strings.TrimRight(string(line), "\r\n") == "" {
			head = append(head, line...)
			break
		}
		if name, value, ok := strings.Cut(string(line), ":"); ok && strings.EqualFold(strings.TrimSpace(name), "host") {
			host = strings.TrimSpace(value)
			sent = host
			if h, port, err := net.SplitHostPort(host); err == nil && port == strconv.Itoa(hp.asked) {
				sent = net.JoinHostPort(h, strconv.Itoa(hp.own))
				line = []byte(name + ": " + sent + "\r\n")
			}
		}
		head = append(head, line...)
	}
	t.api.note("browser-host", endpoint, map[string]interface{}{"host": host, "sent": sent})
	_, err := to.Write(head)
	return r, err
}

// gapWriter leaves out count bytes of what is written through it, at bytes in: a tunnel that
// loses data, which the clients behind it must not take for a good answer.
type gapWriter struct {
	w                io.Writer
	at, count, wrote int64
}

func (g *gapWriter) Write(b []byte) (int, error) {
	n := int64(len(b))
	clamp := func(v int64) int64 {
		if v < 0 {
			return 0
		}
		if v > n {
			return n
		}
		return v
	}
	start, end := clamp(g.at-g.wrote), clamp(g.at+g.count-g.wrote)
	g.wrote += n
	for _, part := range [][]byte{b[:start], b[end:]} {
		if len(part) == 0 {
			continue
		}
		if _, err := g.w.Write(part); err != nil {
			return 0, err
		}
	}
	return int(n), nil
}

// announced reads the initial window and maximum packet the bridge sent for a channel, in its
// open or in its confirmation. x/crypto/ssh keeps both unexported, so they are read by
// reflection, before any data can have moved the window.
func announced(ch interface{}) (window, maxPacket uint64) {
	v := reflect.ValueOf(ch)
	for v.Kind() == reflect.Interface || v.Kind() == reflect.Ptr {
		v = v.Elem()
	}
	if v.Kind() != reflect.Struct {
		return 0, 0
	}
	if f := v.FieldByName("maxRemotePayload"); f.IsValid() {
		maxPacket = f.Uint()
	}
	if f := v.FieldByName("remoteWin"); f.IsValid() {
		if w := f.FieldByName("win"); w.IsValid() {
			window = w.Uint()
		}
	}
	return window, maxPacket
}

// replies notes the requests the bridge sends, and refuses those that want an answer.
func (t *tunnels) replies(endpoint string, reqs <-chan *ssh.Request) {
	for req := range reqs {
		t.api.note("ssh-request", endpoint, map[string]interface{}{"type": req.Type})
		if req.WantReply {
			req.Reply(false, nil)
		}
	}
}

// join connects a forward channel to its target, passing half-closes on; what goes to the
// bridge is written to toBridge, the channel or a writer over it. A head forwarder, if
// given, passes the first request head to the target.
func join(ch ssh.Channel, toBridge io.Writer, target string, head headForwarder) {
	defer ch.Close()
	if target == "echo" {
		io.Copy(toBridge, ch)
		ch.CloseWrite()
		return
	}
	c, err := net.Dial("tcp", target)
	if err != nil {
		return
	}
	var fromBridge io.Reader = ch
	if head != nil {
		if fromBridge, err = head(ch, c); err != nil {
			c.Close()
			return
		}
	}
	spliceFrom(ch, fromBridge, toBridge, c)
}

// splice copies both ways between a channel and a TCP connection until both directions have
// ended, passing each end on as a half-close, then closes both.
func splice(ch ssh.Channel, c net.Conn) { spliceTo(ch, ch, c) }

// spliceTo is splice with the channel's outgoing data written to toBridge.
func spliceTo(ch ssh.Channel, toBridge io.Writer, c net.Conn) { spliceFrom(ch, ch, toBridge, c) }

// spliceFrom is spliceTo with the channel's incoming data read from fromBridge.
func spliceFrom(ch ssh.Channel, fromBridge io.Reader, toBridge io.Writer, c net.Conn) {
	defer ch.Close()
	defer c.Close()
	done := make(chan struct{})
	go func() {
		copyLarge(c, fromBridge)
		c.(*net.TCPConn).CloseWrite()
		close(done)
	}()
	copyLarge(toBridge, c)
	ch.CloseWrite()
	<-done
}

// toBridge is where a channel's data for the bridge is written: with -data-packet-bytes, in
// pieces of that size, each of which x/crypto/ssh sends as a packet of its own.
func (t *tunnels) toBridge(ch io.Writer) io.Writer {
	if t.opts.dataPacketBytes <= 0 {
		return ch
	}
	return pieceWriter{ch, t.opts.dataPacketBytes}
}

// countingWriter counts the bytes its writer took: at a channel's end, what the double sent
// the bridge on it.
type countingWriter struct {
	w io.Writer
	n atomic.Int64
}

func (c *countingWriter) Write(b []byte) (int, error) {
	n, err := c.w.Write(b)
	c.n.Add(int64(n))
	return n, err
}

type pieceWriter struct {
	w io.Writer
	n int
}

func (p pieceWriter) Write(b []byte) (int, error) {
	done := 0
	for done < len(b) {
		end := done + p.n
		if end > len(b) {
			end = len(b)
		}
		n, err := p.w.Write(b[done:end])
		done += n
		if err != nil {
			return done, err
		}
	}
	return done, nil
}

// copyLarge copies through a 256 KiB buffer. A channel hands out all it holds in one read, and
// x/crypto/ssh sends a window adjustment after every read: the platform's 32 KiB copy (which
// a TCP destination would use whatever buffer it is given) costs a system call per packet on
// each side, which the double, as the far end of every benchmark, should not spend.
func copyLarge(dst io.Writer, src io.Reader) {
	io.CopyBuffer(struct{ io.Writer }{dst}, struct{ io.Reader }{src}, make([]byte, 256<<10))
}

// lockedReader is a random source that goroutines share. Buffered, it spares a getrandom
// system call per packet padding.
type lockedReader struct {
	mu sync.Mutex
	r  *bufio.Reader
}

func (l *lockedReader) Read(p []byte) (int, error) {
	l.mu.Lock()
	defer l.mu.Unlock()
	return l.r.Read(p)
}

// serveProxy opens a channel towards the bridge for every connection to the session's proxy
// port, as the remote browser's traffic arrives there.
func (t *tunnels) serveProxy(sconn *ssh.ServerConn, chans <-chan ssh.NewChannel, id string) {
	go func() {
		for nc := range chans {
			nc.Reject(ssh.Prohibited, "the proxy tunnel takes no channels")
		}
	}()
	port := t.api.proxyPort(id)
	ln, err := net.Listen("tcp", fmt.Sprintf("127.0.0.1:%d", port))
	if err != nil {
		t.api.note("proxy-listen-failed", "proxytunnel", map[string]interface{}{"error": err.Error()})
		sconn.Wait()
		return
	}
	t.api.note("proxy-listening", "proxytunnel", map[string]interface{}{"port": port})
	go func() {
		sconn.Wait()
		ln.Close()
	}()
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go func() {
			defer c.Close()
			extra := ssh.Marshal(struct {
				Host       string
				Port       uint32
				OriginHost string
				OriginPort uint32
			}{"127.0.0.1", uint32(port), "127.0.0.1", 0})
			ch, reqs, err := sconn.OpenChannel("forwarded-tcpip", extra)
			if err != nil {
				t.api.note("proxy-open-failed", "proxytunnel", map[string]interface{}{"error": err.Error()})
				return
			}
			window, maxPacket := announced(ch)
			t.api.note("proxy-channel", "proxytunnel", map[string]interface{}{"window": window, "maxPacket": maxPacket})
			go t.replies("proxytunnel/channel", reqs)
			spliceTo(ch, t.toBridge(ch), c)
		}()
	}
}
