package main

import (
	"encoding/base64"
	"fmt"
	"os"
	"path/filepath"
	"strconv"
	"strings"
)

// firefoxProfile takes the profile the bridge embedded in the browser arguments (Base64
// between the markers) and the arguments before it.
func firefoxProfile(browserArgs string) (args, profile string, err error) {
	const begin, end = "--tempArgBEGIN:", "END:"
	at := strings.Index(browserArgs, begin)
	if at < 0 {
		return "", "", fmt.Errorf("no profile in the browser arguments")
	}
	// ':' is not in the Base64 alphabet, so the first end marker is the profile's end.
	n := strings.Index(browserArgs[at+len(begin):], end)
	if n < 0 {
		return "", "", fmt.Errorf("the profile in the browser arguments has no end")
	}
	raw, err := base64.StdEncoding.DecodeString(browserArgs[at+len(begin) : at+len(begin)+n])
	if err != nil {
		return "", "", fmt.Errorf("the profile in the browser arguments: %v", err)
	}
	return browserArgs[:at], string(raw), nil
}

// startFirefox runs Firefox headless with the bridge's arguments and profile. The bridge's
// profile names ports on the bridge's machine, which is this one: Marionette, the debugger
// server and the remote agent get ports of their own, set after the bridge's preferences.
// The proxy preferences stay as the bridge wrote them, unless the double had to play the
// proxy at another port than the bridge chose.
//
// The remote agent (WebDriver BiDi) takes a WebSocket upgrade only if its Host header names
// the agent's own port: --remote-allow-hosts and --remote-allow-origins widen the names and
// origins it accepts, never the port. On the service's machine the agent has the port that
// the bridge listens on; here the bridge holds that port, so the CDP tunnel gives Firefox
// the Host header it would have seen there (hostPorts, see forwardHead). No Origin needs
// allowing: the clients that Cypress uses send none.
func startFirefox(browserArgs string, proxyPort, askedProxyPort int) (*remoteBrowser, error) {
	bridgeArgs, profile, err := firefoxProfile(browserArgs)
	if err != nil {
		return nil, err
	}
	var ports [3]int // Marionette, debugger server, remote agent
	for i := range ports {
		if ports[i], err = freePort(); err != nil {
			return nil, err
		}
	}
	dir, err := os.MkdirTemp("", "corvane-firefox-")
	if err != nil {
		return nil, err
	}
	profileDir, home := filepath.Join(dir, "profile"), filepath.Join(dir, "home")
	prefs := fmt.Sprintf("\n// The service's ports on its own machine.\n"+
		"user_pref(\"marionette.port\", %d);\nuser_pref(\"devtools.debugger.remote-port\", %d);\n", ports[0], ports[1])
	if proxyPort != askedProxyPort {
		prefs += fmt.Sprintf("user_pref(\"network.proxy.http_port\", %d);\nuser_pref(\"network.proxy.ssl_port\", %d);\n",
			proxyPort, proxyPort)
	}
	for _, d := range []string{profileDir, home} {
		if err = os.Mkdir(d, 0o700); err != nil {
			break
		}
	}
	if err == nil {
		err = os.WriteFile(filepath.Join(profileDir, "user.js"), []byte(profile+prefs), 0o600)
	}
	if err != nil {
		os.RemoveAll(dir)
		return nil, err
	}
	args := []string{"-headless"}
	askedAgentPort := 0 // the remote agent's port on the bridge's command line
	fields := strings.Fields(bridgeArgs)
	for i := 0; i < len(fields); i++ {
		a := fields[i]
		switch {
		case a == "--remote-debugging-port", a == "-profile", a == "-start-debugger-server":
			// Their values follow as arguments of their own.
			if i+1 < len(fields) && !strings.HasPrefix(fields[i+1], "-") {
				i++
				if a == "--remote-debugging-port" {
					askedAgentPort, _ = strconv.Atoi(fields[i])
				}
			}
		case strings.HasPrefix(a, "--remote-debugging-port"), a == "-", a == "-headless", a == "-no-remote":
			// The port is the bridge's; "-" is what the bridge leaves of "--headless".
			if strings.HasPrefix(a, "--remote-debugging-port=") {
				askedAgentPort, _ = strconv.Atoi(strings.TrimPrefix(a, "--remote-debugging-port="))
			}
		default:
			args = append(args, a)
		}
	}
	args = append(args, "-no-remote", "-profile", profileDir,
		"-start-debugger-server", strconv.Itoa(ports[1]), fmt.Sprintf("--remote-debugging-port=%d", ports[2]))
	env := append(os.Environ(), "HOME="+home, "MOZ_CRASHREPORTER_DISABLE=1")
	cmd, err := launch(firefoxPath, args, env)
	if err != nil {
		os.RemoveAll(dir)
		return nil, err
	}
	address := func(port int) string { return fmt.Sprintf("127.0.0.1:%d", port) }
	return &remoteBrowser{cmd: cmd, dir: dir, targets: map[string]string{
		"marionettetunnel": address(ports[0]), "foxdrivertunnel": address(ports[1]), "cdptunnel": address(ports[2]),
	}, hostPorts: map[string]hostPort{"cdptunnel": {asked: askedAgentPort, own: ports[2]}}}, nil
}
