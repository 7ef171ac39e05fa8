package main

import (
	"bytes"
	"context"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"
)

// apiOptions switch what the HTTP API of the double answers.
type apiOptions struct {
	createStatus    int
	createBody      string // the creation answer's body; empty gives a fresh JSON string id
	createDelay     time.Duration
	heartbeatStatus int
	heartbeatFails  int // the first this many heartbeats are answered with 500
	deleteStatus    int
	deleteDelay     time.Duration
	events          string // file that receives one JSON line per request
}

func (o *apiOptions) register(fs interface {
	IntVar(*int, string, int, string)
	StringVar(*string, string, string, string)
	DurationVar(*time.Duration, string, time.Duration, string)
}) {
	fs.IntVar(&o.createStatus, "create-status", 200, "status of the session-creation answer")
	fs.StringVar(&o.createBody, "create-body", "", "body of the session-creation answer (default: a JSON string id)")
	fs.DurationVar(&o.createDelay, "create-delay", 0, "how long session creation stalls before answering")
	fs.IntVar(&o.heartbeatStatus, "heartbeat-status", 200, "status of heartbeat answers")
	fs.IntVar(&o.heartbeatFails, "heartbeat-failures", 0, "answer the first N heartbeats with 500 Internal Server Error")
	fs.IntVar(&o.deleteStatus, "delete-status", 200, "status of session-deletion answers")
	fs.DurationVar(&o.deleteDelay, "delete-delay", 0, "how long session deletion stalls before answering")
	fs.StringVar(&o.events, "events", "", "file that receives one JSON line per API request")
}

// event is what a test reads back: an HTTP request exactly as it arrived on the wire.
type event struct {
	Time    string      `json:"time"`
	Kind    string      `json:"kind"`
	Method  string      `json:"method"`
	Path    string      `json:"path"`
	Headers [][2]string `json:"headers"` // names and values as sent, in order
	Body    string      `json:"body"`
}

type api struct {
	opts     apiOptions
	tunnels  *tunnels
	mu       sync.Mutex
	events   *os.File
	sessions int64
	beats    int64
	ports    map[string]int // the proxy port each session asked for
}

// rawConn keeps every byte read from the client, so that handlers can see header names
// as the client wrote them (net/http canonicalises them).
type rawConn struct {
	net.Conn
	mu       sync.Mutex
	buf      bytes.Buffer
	detached bool // a WebSocket now: its bytes are no longer kept

	wmu       sync.Mutex
	gathering bool
	out       []byte
}

func (c *rawConn) Write(p []byte) (int, error) {
	c.wmu.Lock()
	defer c.wmu.Unlock()
	if c.gathering {
		c.out = append(c.out, p...)
		return len(p), nil
	}
	return c.Conn.Write(p)
}

func (c *rawConn) Gather() {
	c.wmu.Lock()
	c.gathering = true
	c.wmu.Unlock()
}

func (c *rawConn) Flush() error {
	c.wmu.Lock()
	defer c.wmu.Unlock()
	c.gathering = false
	if len(c.out) == 0 {
		return nil
	}
	_, err := c.Conn.Write(c.out)
	c.out = c.out[:0]
	return err
}

func (c *rawConn) Read(p []byte) (int, error) {
	n, err := c.Conn.Read(p)
	c.mu.Lock()
	if !c.detached {
		c.buf.Write(p[:n])
	}
	c.mu.Unlock()
	return n, err
}

func (c *rawConn) detach() {
	c.mu.Lock()
	c.detached = true
	c.buf.Reset()
	c.mu.Unlock()
}

// nextHead takes the next request head (and its body of length n) off the recorded bytes.
func (c *rawConn) nextHead(bodyLen int64) [][2]string {
	c.mu.Lock()
	defer c.mu.Unlock()
	data := c.buf.Bytes()
	end := bytes.Index(data, []byte("\r\n\r\n"))
	if end < 0 {
		return nil
	}
	head := string(data[:end])
	consumed := end + 4 + int(bodyLen)
	if consumed > len(data) {
		consumed = len(data)
	}
	c.buf.Next(consumed)
	var headers [][2]string
	lines := strings.Split(head, "\r\n")
	for _, line := range lines[1:] {
		if i := strings.IndexByte(line, ':'); i > 0 {
			headers = append(headers, [2]string{line[:i], strings.TrimLeft(line[i+1:], " \t")})
		}
	}
	return headers
}

type rawListener struct{ net.Listener }

func (l rawListener) Accept() (net.Conn, error) {
	c, err := l.Listener.Accept()
	if err != nil {
		return nil, err
	}
	return &rawConn{Conn: c}, nil
}

type connKey struct{}

func newAPI(opts apiOptions) (*api, error) {
	a := &api{opts: opts, ports: map[string]int{}}
	if opts.events != "" {
		f, err := os.OpenFile(opts.events, os.O_WRONLY|os.O_CREATE|os.O_APPEND, 0o644)
		if err != nil {
			return nil, err
		}
		a.events = f
	}
	return a, nil
}

func (a *api) record(r *http.Request, body []byte) {
	var headers [][2]string
	if rc, ok := r.Context().Value(connKey{}).(*rawConn); ok {
		headers = rc.nextHead(int64(len(body)))
	}
	e := event{time.Now().Format(time.RFC3339Nano), "http", r.Method, r.RequestURI, headers, string(body)}
	line, _ := json.Marshal(e)
	a.write(line)
}

// note logs something the tunnels saw.
func (a *api) note(kind, endpoint string, fields map[string]interface{}) {
	fields["time"] = time.Now().Format(time.RFC3339Nano)
	fields["kind"] = kind
	fields["endpoint"] = endpoint
	line, _ := json.Marshal(fields)
	a.write(line)
}

func (a *api) write(line []byte) {
	a.mu.Lock()
	defer a.mu.Unlock()
	if a.events != nil {
		a.events.Write(append(line, '\n'))
	}
}

// satellitePort is the port at which the double plays the remote browser's proxy: the one
// the bridge chose, unless something on this machine holds it already. A remote machine has
// its own ports; here the bridge's random pick can meet a port that a test's connection uses,
// so the tests read the port from the "proxy-listening" note.
func satellitePort(asked int) int {
	if l, err := net.Listen("tcp", fmt.Sprintf("127.0.0.1:%d", asked)); err == nil {
		l.Close()
		return asked
	}
	if port, err := freePort(); err == nil {
		return port
	}
	return asked
}

func (a *api) proxyPort(id string) int {
	a.mu.Lock()
	defer a.mu.Unlock()
	return a.ports[id]
}

func (a *api) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	body, _ := io.ReadAll(r.Body)
	a.record(r, body)
	path := r.URL.EscapedPath()
	if id, endpoint, ok := tunnelEndpoint(path); ok && a.tunnels != nil && websocketUpgrade(r) {
		if rc, ok := r.Context().Value(connKey{}).(*rawConn); ok {
			rc.detach()
		}
		a.tunnels.serve(w, r, id, endpoint)
		return
	}
	switch {
	case r.Method == http.MethodPost && strings.HasSuffix(path, "/connect/cypress"):
		time.Sleep(a.opts.createDelay)
		id := "session-" + strconv.FormatInt(atomic.AddInt64(&a.sessions, 1), 10)
		var dto struct {
			ProxyPort   int    `json:"proxyPort"`
			BrowserArgs string `json:"browserArgs"`
			Browser     struct {
				BrowserType string `json:"browserType"`
			} `json:"browser"`
		}
		json.Unmarshal(body, &dto)
		port := satellitePort(dto.ProxyPort)
		a.mu.Lock()
		a.ports[id] = port
		a.mu.Unlock()
		if a.opts.createStatus == http.StatusOK {
			cmdLine, err := remoteBrowsers.start(id, dto.Browser.BrowserType, dto.BrowserArgs, port, dto.ProxyPort)
			if err != nil {
				a.note("browser-failed", "", map[string]interface{}{"error": err.Error()})
			} else if cmdLine != "" {
				a.note("browser-started", "", map[string]interface{}{"session": id, "commandLine": cmdLine})
			}
		}
		w.Header().Set("Content-Type", "application/json")
		w.WriteHeader(a.opts.createStatus)
		if a.opts.createBody != "" {
			io.WriteString(w, a.opts.createBody)
		} else {
			fmt.Fprintf(w, "%q", id)
		}
	case r.Method == http.MethodGet && strings.Contains(path, "/heartbeat/cypress/"):
		if atomic.AddInt64(&a.beats, 1) <= int64(a.opts.heartbeatFails) {
			w.WriteHeader(http.StatusInternalServerError)
			return
		}
		w.WriteHeader(a.opts.heartbeatStatus)
	case r.Method == http.MethodDelete && strings.Contains(path, "/connect/cypress/"):
		time.Sleep(a.opts.deleteDelay)
		// The browser ends with its session, after the answer: a browser is slow to quit.
		go func(id string) {
			if how := remoteBrowsers.stop(id); how != "" {
				a.note("browser-stopped", "", map[string]interface{}{"session": id, "how": how})
			}
		}(path[strings.LastIndexByte(path, '/')+1:])
		w.WriteHeader(a.opts.deleteStatus)
	default:
		http.NotFound(w, r)
	}
}

func websocketUpgrade(r *http.Request) bool {
	return strings.EqualFold(r.Header.Get("Upgrade"), "websocket")
}

// serveAPI answers the HTTP API on l until the process ends.
func serveAPI(l net.Listener, a *api) error {
	srv := &http.Server{
		Handler: a,
		ConnContext: func(ctx context.Context, c net.Conn) context.Context {
			return context.WithValue(ctx, connKey{}, c)
		},
	}
	return srv.Serve(rawListener{l})
}

var (
	apiMode    bool
	apiOpts    apiOptions
	tunnelOpts tunnelOptions
)

func init() {
	flag.BoolVar(&apiMode, "api", false, "serve the HTTP API and the tunnel endpoints instead of plain SSH")
	apiOpts.register(flag.CommandLine)
	tunnelOpts.register(flag.CommandLine)
}

// runAPI serves the HTTP API and the WebSocket tunnel endpoints on one port, printed first.
func runAPI() error {
	a, err := newAPI(apiOpts)
	if err != nil {
		return err
	}
	if a.tunnels, err = newTunnels(tunnelOpts, a); err != nil {
		return err
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return err
	}
	fmt.Fprintf(os.Stdout, "%d\n", ln.Addr().(*net.TCPAddr).Port)
	servePage()
	return serveAPI(ln, a)
}
