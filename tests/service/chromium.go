package main

import (
	"flag"
	"fmt"
	"net"
	"net/http"
	"os"
	"os/exec"
	"strings"
	"sync"
	"syscall"
	"time"
)

// The double can play the remote browser with a real Chromium or Firefox: started for each
// session with the command line the bridge sent, its debugging ports behind the forward
// tunnels and its proxy at the session's proxy port, which the proxy tunnel serves.
var (
	chromiumPath string
	firefoxPath  string
	pageAddr     string
)

// printFreePorts is for scripts: ports that are free right now, one per line.
var printFreePorts int

func init() {
	flag.IntVar(&printFreePorts, "free-ports", 0, "print this many free ports and exit")
	flag.StringVar(&chromiumPath, "chromium", "", "start this Chromium for Chrome and Edge sessions and join CDP channels to it")
	flag.StringVar(&firefoxPath, "firefox", "", "start this Firefox for Firefox sessions and join Marionette, FoxDriver and CDP (its remote agent) channels to it")
	flag.StringVar(&pageAddr, "serve-page", "", "also serve a small test page at this address (host:port), and at /canvas a large one of noise")
}

// remoteBrowser is a session's running browser: where each forward tunnel's channels go.
type remoteBrowser struct {
	cmd     *exec.Cmd
	dir     string            // its profile, removed when it stops
	targets map[string]string // tunnel endpoint to the browser's address
	// Tunnel endpoint to the port the bridge's clients name in their Host header, where
	// the browser checks it and has another port than the bridge's.
	hostPorts map[string]hostPort
}

type browsers struct {
	mu       sync.Mutex
	sessions map[string]*remoteBrowser
}

var remoteBrowsers = &browsers{sessions: map[string]*remoteBrowser{}}

func freePort() (int, error) {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return 0, err
	}
	defer l.Close()
	return l.Addr().(*net.TCPAddr).Port, nil
}

// start launches the session's browser, if the double plays one of its type; it returns the
// command line it used, or "" when it plays none.
func (b *browsers) start(id, browserType, browserArgs string, proxyPort, askedProxyPort int) (string, error) {
	var rb *remoteBrowser
	var err error
	switch {
	case (browserType == "CHROME" || browserType == "EDGE") && chromiumPath != "":
		rb, err = startChromium(browserArgs, proxyPort)
	case browserType == "FIREFOX" && firefoxPath != "":
		rb, err = startFirefox(browserArgs, proxyPort, askedProxyPort)
	default:
		return "", nil
	}
	if err != nil {
		return "", err
	}
	b.mu.Lock()
	b.sessions[id] = rb
	b.mu.Unlock()
	return strings.Join(rb.cmd.Args, " "), nil
}

// launch starts a browser that goes with the double, however the double ends.
func launch(path string, args []string, env []string) (*exec.Cmd, error) {
	cmd := exec.Command(path, args...)
	cmd.Env = env
	cmd.SysProcAttr = &syscall.SysProcAttr{Pdeathsig: syscall.SIGKILL}
	return cmd, cmd.Start()
}

// startChromium runs Chromium with the bridge's arguments, minus what only makes sense on the
// bridge's machine, plus what a headless browser in a container needs.
func startChromium(browserArgs string, proxyPort int) (*remoteBrowser, error) {
	port, err := freePort()
	if err != nil {
		return nil, err
	}
	dir, err := os.MkdirTemp("", "corvane-chromium-")
	if err != nil {
		return nil, err
	}
	var args []string
	for _, a := range strings.Fields(browserArgs) {
		if strings.HasPrefix(a, "--") && !strings.HasPrefix(a, "--remote-debugging-port=") &&
			!strings.HasPrefix(a, "--proxy-server=") && !strings.HasPrefix(a, "--headless") {
			args = append(args, a)
		}
	}
	args = append(args, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
		fmt.Sprintf("--remote-debugging-port=%d", port), "--user-data-dir="+dir,
		fmt.Sprintf("--proxy-server=http://127.0.0.1:%d", proxyPort),
		// Loopback pages go through the proxy too, so that they travel the proxy tunnel.
		"--proxy-bypass-list=<-loopback>", "about:blank")
	cmd, err := launch(chromiumPath, args, os.Environ())
	if err != nil {
		os.RemoveAll(dir)
		return nil, err
	}
	return &remoteBrowser{cmd: cmd, dir: dir, targets: map[string]string{"cdptunnel": fmt.Sprintf("127.0.0.1:%d", port)}}, nil
}

// target is the address a session's channels of one tunnel are joined to; "" if the session
// has no browser, or its browser nothing for that tunnel.
func (b *browsers) target(id, endpoint string) string {
	b.mu.Lock()
	defer b.mu.Unlock()
	if rb := b.sessions[id]; rb != nil {
		return rb.targets[endpoint]
	}
	return ""
}

// hostPort is the port of a session's browser behind a tunnel as the bridge's clients name it,
// and as the browser has it: ok is false where the two are the same.
func (b *browsers) hostPort(id, endpoint string) (hp hostPort, ok bool) {
	b.mu.Lock()
	defer b.mu.Unlock()
	if rb := b.sessions[id]; rb != nil {
		hp, ok = rb.hostPorts[endpoint]
	}
	return hp, ok && hp.asked != hp.own
}

// stop ends the session's browser: asked to quit first, so that it shuts down as it would on
// a remote machine, killed if it does not within a few seconds. It tells how the browser
// ended, or "" if the session had none.
func (b *browsers) stop(id string) string {
	b.mu.Lock()
	rb := b.sessions[id]
	delete(b.sessions, id)
	b.mu.Unlock()
	if rb == nil {
		return ""
	}
	done := make(chan error, 1)
	go func() { done <- rb.cmd.Wait() }()
	rb.cmd.Process.Signal(syscall.SIGTERM)
	var how string
	select {
	case err := <-done:
		how = fmt.Sprint("quit: ", err)
	case <-time.After(5 * time.Second):
		rb.cmd.Process.Kill()
		how = fmt.Sprint("killed: ", <-done)
	}
	os.RemoveAll(rb.dir)
	return how
}

// canvasPage is a page of exactly 1024 by 1536 CSS pixels of noise, drawn before its load
// event: PNG cannot squeeze it, so its screenshot is an answer of several MiB.
const canvasPage = `<!doctype html><title>Random pixels</title>
<style>html, body { margin: 0 } canvas { display: block }</style>
<canvas width="1024" height="1536"></canvas>
<script>
const canvas = document.querySelector('canvas');
const context = canvas.getContext('2d');
const image = context.createImageData(canvas.width, canvas.height);
// getRandomValues fills at most 64 KiB a call.
for (let at = 0; at < image.data.length; at += 65536) crypto.getRandomValues(image.data.subarray(at, at + 65536));
for (let at = 3; at < image.data.length; at += 4) image.data[at] = 255;
context.putImageData(image, 0, 0);
</script>`

func servePage() {
	if pageAddr == "" {
		return
	}
	go http.ListenAndServe(pageAddr, http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "text/html")
		if r.URL.Path == "/canvas" {
			fmt.Fprint(w, canvasPage)
			return
		}
		fmt.Fprint(w, "<!doctype html><title>Loaded through the Corvane bridge</title><h1>Hello, Cypress</h1>")
	}))
}
