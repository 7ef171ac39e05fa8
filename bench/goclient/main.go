// corvane-goclient: golang.org/x/crypto/ssh's client doing what ssh_bench does with ours, so the
// two can be compared against the same Go peer. It dials the peer without authentication (the
// service double runs with -noauth), opens one "corvane-connect" echo channel and either pumps
// bytes through it (-mode echo: prints the seconds until the last byte came back) or plays
// ping-pong with small messages (-mode rtt: prints the median and p99 round trip in µs).
package main

import (
	"flag"
	"fmt"
	"io"
	"os"
	"sort"
	"time"

	"golang.org/x/crypto/ssh"
)

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "corvane-goclient: "+format+"\n", args...)
	os.Exit(1)
}

func main() {
	addr := flag.String("addr", "", "host:port of the Go peer")
	cipher := flag.String("cipher", "", "the one cipher to offer")
	mode := flag.String("mode", "echo", "echo or rtt")
	mib := flag.Int64("mib", 256, "MiB echoed in -mode echo")
	count := flag.Int("count", 2000, "round trips in -mode rtt")
	size := flag.Int("size", 64, "message size in -mode rtt")
	flag.Parse()
	// -mib 0 only connects, opens and closes: the fixed cost, for the caller to subtract.
	if *addr == "" || *mib < 0 || *count <= 0 || *size <= 0 {
		fail("need -addr, a -mib of 0 or more, and positive -count and -size")
	}

	cfg := &ssh.ClientConfig{
		User:            "corvane",
		HostKeyCallback: ssh.InsecureIgnoreHostKey(),
		Timeout:         10 * time.Second,
	}
	if *cipher != "" {
		cfg.Ciphers = []string{*cipher}
	}
	conn, err := ssh.Dial("tcp", *addr, cfg)
	if err != nil {
		fail("dial: %v", err)
	}
	defer conn.Close()
	ch, reqs, err := conn.OpenChannel("corvane-connect", nil)
	if err != nil {
		fail("open: %v", err)
	}
	go ssh.DiscardRequests(reqs)

	switch *mode {
	case "echo":
		total := *mib << 20
		start := time.Now()
		go func() {
			buf := make([]byte, 64*1024)
			for i := range buf {
				buf[i] = 'x'
			}
			for sent := int64(0); sent < total; sent += int64(len(buf)) {
				if _, err := ch.Write(buf); err != nil {
					return
				}
			}
			ch.CloseWrite()
		}()
		buf := make([]byte, 64*1024)
		var got int64
		for got < total {
			n, err := ch.Read(buf)
			got += int64(n)
			if err != nil {
				break
			}
		}
		if got != total {
			fail("echoed %d of %d bytes", got, total)
		}
		fmt.Printf("%.6f\n", time.Since(start).Seconds())
	case "rtt":
		msg := make([]byte, *size)
		back := make([]byte, *size)
		const warmup = 100
		samples := make([]float64, 0, *count)
		for i := 0; i < warmup+*count; i++ {
			t := time.Now()
			if _, err := ch.Write(msg); err != nil {
				fail("write: %v", err)
			}
			if _, err := io.ReadFull(ch, back); err != nil {
				fail("read: %v", err)
			}
			if i >= warmup {
				samples = append(samples, float64(time.Since(t).Nanoseconds())/1e3)
			}
		}
		sort.Float64s(samples)
		fmt.Printf("%.1f %.1f\n", samples[len(samples)/2], samples[len(samples)*99/100])
	default:
		fail("unknown -mode %q (echo or rtt)", *mode)
	}
	ch.Close()
}
