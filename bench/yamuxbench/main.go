// Load for the multiplexer and tunnel benchmarks.
//
//	yamuxbench server -listen ADDR            a yamux server (hashicorp/yamux) speaking the bench protocol
//	yamuxbench client -addr ADDR [-bytes N] [-streams 64] [-seconds 5]
//	                                          opens streams to a bench server: one stream's download
//	                                          throughput, then request/response rounds on many streams
//	yamuxbench http -url URL [-method GET] [-c 64] [-seconds 5]
//	                                          HTTP requests per second with c concurrent clients
//
// The bench protocol, per stream, after one command byte from the opening side:
//
//	'D' + 8-byte big-endian n: the server sends n bytes and closes the stream.
//	'R': rounds of a 4-byte big-endian length l and l bytes, each answered with the same.
//
// Results are printed as one JSON object.
package main

import (
	"encoding/binary"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"sync"
	"sync/atomic"
	"time"

	"github.com/hashicorp/yamux"
)

func config() *yamux.Config {
	c := yamux.DefaultConfig()
	c.LogOutput = io.Discard
	return c
}

func serveStream(s net.Conn) {
	defer s.Close()
	var cmd [1]byte
	if _, err := io.ReadFull(s, cmd[:]); err != nil {
		return
	}
	switch cmd[0] {
	case 'D':
		var nb [8]byte
		if _, err := io.ReadFull(s, nb[:]); err != nil {
			return
		}
		n := binary.BigEndian.Uint64(nb[:])
		buf := make([]byte, 64*1024)
		for n > 0 {
			k := uint64(len(buf))
			if k > n {
				k = n
			}
			if _, err := s.Write(buf[:k]); err != nil {
				return
			}
			n -= k
		}
	case 'R':
		var lb [4]byte
		buf := make([]byte, 0, 4096)
		for {
			if _, err := io.ReadFull(s, lb[:]); err != nil {
				return
			}
			l := binary.BigEndian.Uint32(lb[:])
			if cap(buf) < int(4+l) {
				buf = make([]byte, 0, 4+l)
			}
			buf = buf[:4+l]
			copy(buf, lb[:])
			if _, err := io.ReadFull(s, buf[4:]); err != nil {
				return
			}
			if _, err := s.Write(buf); err != nil {
				return
			}
		}
	}
}

func server(listen string) {
	ln, err := net.Listen("tcp", listen)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Printf("LISTEN %s\n", ln.Addr())
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go func() {
			sess, err := yamux.Server(c, config())
			if err != nil {
				return
			}
			for {
				s, err := sess.Accept()
				if err != nil {
					return
				}
				go serveStream(s)
			}
		}()
	}
}

func client(addr string, total uint64, streams int, seconds float64, size int) {
	c, err := net.Dial("tcp", addr)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	sess, err := yamux.Client(c, config())
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	// One stream: download throughput.
	s, err := sess.Open()
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	req := make([]byte, 9)
	req[0] = 'D'
	binary.BigEndian.PutUint64(req[1:], total)
	start := time.Now()
	if _, err := s.Write(req); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	got, err := io.Copy(io.Discard, s)
	elapsed := time.Since(start).Seconds()
	s.Close()
	if err != nil || uint64(got) != total {
		fmt.Fprintf(os.Stderr, "download: %d of %d bytes: %v\n", got, total, err)
		os.Exit(1)
	}

	// Many streams: request/response rounds.
	var rounds int64
	var wg sync.WaitGroup
	deadline := time.Now().Add(time.Duration(seconds * float64(time.Second)))
	failed := int64(0)
	for i := 0; i < streams; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			st, err := sess.Open()
			if err != nil {
				atomic.AddInt64(&failed, 1)
				return
			}
			defer st.Close()
			if _, err := st.Write([]byte{'R'}); err != nil {
				atomic.AddInt64(&failed, 1)
				return
			}
			msg := make([]byte, 4+size)
			binary.BigEndian.PutUint32(msg, uint32(size))
			back := make([]byte, 4+size)
			for time.Now().Before(deadline) {
				if _, err := st.Write(msg); err != nil {
					atomic.AddInt64(&failed, 1)
					return
				}
				if _, err := io.ReadFull(st, back); err != nil {
					atomic.AddInt64(&failed, 1)
					return
				}
				atomic.AddInt64(&rounds, 1)
			}
		}()
	}
	rpsStart := time.Now()
	wg.Wait()
	rpsElapsed := time.Since(rpsStart).Seconds()
	sess.Close()
	out, _ := json.Marshal(map[string]interface{}{
		"bytesPerSecond":    float64(total) / elapsed,
		"requestsPerSecond": float64(rounds) / rpsElapsed,
		"failedStreams":     failed,
	})
	fmt.Println(string(out))
}

func httpLoad(method, url string, conc int, seconds float64) {
	transport := &http.Transport{MaxIdleConnsPerHost: conc, MaxConnsPerHost: conc, DisableCompression: true}
	client := &http.Client{Transport: transport, Timeout: 10 * time.Second}
	var count, failed int64
	var wg sync.WaitGroup
	deadline := time.Now().Add(time.Duration(seconds * float64(time.Second)))
	start := time.Now()
	for i := 0; i < conc; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for time.Now().Before(deadline) {
				req, _ := http.NewRequest(method, url, nil)
				resp, err := client.Do(req)
				if err != nil {
					atomic.AddInt64(&failed, 1)
					continue
				}
				_, _ = io.Copy(io.Discard, resp.Body)
				resp.Body.Close()
				atomic.AddInt64(&count, 1)
			}
		}()
	}
	wg.Wait()
	out, _ := json.Marshal(map[string]interface{}{
		"requestsPerSecond": float64(count) / time.Since(start).Seconds(),
		"failed":            failed,
	})
	fmt.Println(string(out))
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: yamuxbench server|client|http [flags]")
		os.Exit(2)
	}
	fs := flag.NewFlagSet(os.Args[1], flag.ExitOnError)
	listen := fs.String("listen", "127.0.0.1:0", "server: address to listen on")
	addr := fs.String("addr", "", "client: bench server address")
	total := fs.Uint64("bytes", 1<<30, "client: bytes to download over one stream")
	streams := fs.Int("streams", 64, "client: concurrent streams for request/response rounds")
	size := fs.Int("size", 256, "client: bytes per request (and per answer)")
	url := fs.String("url", "", "http: URL to request")
	method := fs.String("method", "GET", "http: request method")
	conc := fs.Int("c", 64, "http: concurrent clients")
	seconds := fs.Float64("seconds", 5, "client, http: how long to run the rounds")
	_ = fs.Parse(os.Args[2:])
	switch os.Args[1] {
	case "server":
		server(*listen)
	case "client":
		client(*addr, *total, *streams, *seconds, *size)
	case "http":
		httpLoad(*method, *url, *conc, *seconds)
	default:
		fmt.Fprintln(os.Stderr, "unknown mode", os.Args[1])
		os.Exit(2)
	}
}
