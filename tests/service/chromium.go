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
)

// The double can play the remote browser with a real Chromium: started for each session
// with the command line the bridge sent, its debugging port behind the CDP tunnel and its
// proxy at the session's proxy port, which the proxy tunnel serves.
var (
	chromiumPath string
	pageAddr     string
)

// printFreePorts is for scripts: ports that are free right now, one per line.
var printFreePorts int

func init() {
	flag.IntVar(&printFreePorts, "free-ports", 0, "print this many free ports and exit")
	flag.StringVar(&chromiumPath, "chromium", "", "start this Chromium for each session and join CDP channels to it")
	flag.StringVar(&pageAddr, "serve-page", "", "also serve a small test page at this address (host:port)")
}

type browsers struct {
	mu      sync.Mutex
	targets map[string]string // session id to the CDP address of its browser
	procs   []*exec.Cmd
}

var remoteBrowsers = &browsers{targets: map[string]string{}}

func freePort() (int, error) {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return 0, err
	}
	defer l.Close()
	return l.Addr().(*net.TCPAddr).Port, nil
}

// start launches the session's browser with the bridge's arguments, minus what only makes
// sense on the bridge's machine, plus what a headless browser in a container needs.
func (b *browsers) start(id, browserArgs string, proxyPort int) error {
	port, err := freePort()
	if err != nil {
		return err
	}
	dir, err := os.MkdirTemp("", "corvane-chromium-")
	if err != nil {
		return err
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
	cmd := exec.Command(chromiumPath, args...)
	// The browser goes with the double, however the double ends.
	cmd.SysProcAttr = &syscall.SysProcAttr{Pdeathsig: syscall.SIGKILL}
	if err := cmd.Start(); err != nil {
		return err
	}
	b.mu.Lock()
	b.targets[id] = fmt.Sprintf("127.0.0.1:%d", port)
	b.procs = append(b.procs, cmd)
	b.mu.Unlock()
	return nil
}

func (b *browsers) target(id string) string {
	b.mu.Lock()
	defer b.mu.Unlock()
	return b.targets[id]
}

func servePage() {
	if pageAddr == "" {
		return
	}
	go http.ListenAndServe(pageAddr, http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "text/html")
		fmt.Fprint(w, "<!doctype html><title>Loaded through the Corvane bridge</title><h1>Hello, Cypress</h1>")
	}))
}
