// corvane-service is the test double for the remote testing service. For now it serves
// SSH over plain TCP; the switches choose what the server does, so that a test can start
// it as a child process and read the chosen port from its first line of standard output.
package main

import (
	"flag"
	"fmt"
	"log"
	"net"
	"os"
	"os/signal"
	"runtime/pprof"
	"syscall"

	"golang.org/x/crypto/ssh"
)

func main() {
	var opts sshOptions
	flag.StringVar(&opts.hostKeyType, "hostkey", "ed25519", "host key type: ed25519, rsa, ecdsa, ecdsa384 or ecdsa521")
	flag.StringVar(&opts.user, "user", "corvane", "user name accepted with -password")
	flag.StringVar(&opts.password, "password", "", "password required from the client")
	flag.BoolVar(&opts.noAuth, "noauth", false, "accept clients without authentication")
	flag.StringVar(&opts.refuseType, "refuse-type", "corvane-refused", "channel type refused with reason 1")
	flag.StringVar(&opts.openType, "open-type", "", "channel type the server opens towards the client after auth")
	flag.StringVar(&opts.openExtra, "open-extra", "", "extra data of the channels the server opens")
	flag.IntVar(&opts.openCount, "open-count", 1, "number of channels the server opens")
	flag.Int64Var(&opts.openBytes, "open-bytes", 1024, "bytes sent on each server-opened channel and expected back")
	flag.StringVar(&opts.globalRequest, "global-request", "", "global request (wanting a reply) sent after auth")
	flag.StringVar(&opts.channelRequest, "channel-request", "", "request (wanting a reply) sent on each echo channel")
	flag.Uint64Var(&opts.rekeyThreshold, "rekey-bytes", 0, "bytes after which the server starts a new key exchange")
	flag.BoolVar(&opts.stall, "stall", false, "send the identification, then never answer")
	flag.StringVar(&opts.kex, "kex", "", "comma-separated key exchanges to offer")
	flag.StringVar(&opts.ciphers, "ciphers", "", "comma-separated ciphers to offer")
	flag.StringVar(&opts.macs, "macs", "", "comma-separated MACs to offer")
	cpuProfile := flag.String("cpuprofile", "", "write a CPU profile to this file until SIGINT or SIGTERM")
	flag.Parse()
	if *cpuProfile != "" {
		stop, err := profileCPU(*cpuProfile)
		if err != nil {
			log.Fatalf("corvane-service: %v", err)
		}
		defer stop()
	}
	if printFreePorts > 0 {
		// All held at once, so that no port is printed twice.
		for i := 0; i < printFreePorts; i++ {
			l, err := net.Listen("tcp", "127.0.0.1:0")
			if err != nil {
				log.Fatalf("corvane-service: %v", err)
			}
			defer l.Close()
			fmt.Println(l.Addr().(*net.TCPAddr).Port)
		}
		return
	}
	if apiMode {
		log.Fatalf("corvane-service: %v", runAPI())
	}

	server, err := newSSHServer(opts)
	if err != nil {
		log.Fatalf("corvane-service: %v", err)
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		log.Fatalf("corvane-service: %v", err)
	}
	// The port first, then facts a test checks against its own view.
	fmt.Fprintf(os.Stdout, "%d\nhostkey-md5 %s\n", ln.Addr().(*net.TCPAddr).Port, ssh.FingerprintLegacyMD5(server.hostKey))
	for {
		c, err := ln.Accept()
		if err != nil {
			log.Fatalf("corvane-service: accept: %v", err)
		}
		go server.serve(c)
	}
}

// profileCPU profiles until the process is told to stop, then writes the profile and exits:
// the double otherwise runs until it is killed, which would lose the profile.
func profileCPU(path string) (func(), error) {
	f, err := os.Create(path)
	if err != nil {
		return nil, err
	}
	if err := pprof.StartCPUProfile(f); err != nil {
		return nil, err
	}
	stop := func() {
		pprof.StopCPUProfile()
		f.Close()
	}
	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGINT, syscall.SIGTERM)
	go func() {
		<-sig
		stop()
		os.Exit(0)
	}()
	return stop, nil
}
