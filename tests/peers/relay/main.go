// A relay for the bridge's tests. It accepts the bridge's upgrade on POST /_bridge/connect,
// runs a yamux session over the connection as the side that opens streams, and forwards device
// requests that arrive under /r/<node>/ through those streams, with the marker host name in the
// Host header and the device's address in X-Real-IP. It answers the management endpoints
// /_relay/health and /_relay/nodes (the latter checks X-Relay-Secret). Endpoints under /_test/
// let a test steer the relay (the upgrade's mode, the management endpoints' variants) and read
// what it saw.
package main

import (
	"bufio"
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/subtle"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/json"
	"encoding/pem"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/big"
	"net"
	"net/http"
	"net/http/httputil"
	"net/url"
	"os"
	"os/signal"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"

	"github.com/hashicorp/yamux"
)

const switching = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: quorvane-relay\r\nConnection: Upgrade\r\n\r\n"

// Modes of answering the bridge's upgrade.
const (
	modeOK       = "ok"       // 101, then the session
	modeReject   = "reject"   // 403
	modeSilent   = "silent"   // reads the request and never answers
	modeCombined = "combined" // 101 and the first session frame (a ping) in one write
)

type attempt struct {
	AtMs       int64  `json:"atMs"`
	Mode       string `json:"mode"`
	Node       string `json:"node"`
	RawQuery   string `json:"rawQuery"`
	Host       string `json:"host"`
	Head       string `json:"head"`
	SecretOK   bool   `json:"secretOk"`
	ClosedAtMs int64  `json:"closedAtMs,omitempty"`
}

type tunnel struct {
	session *yamux.Session
	client  *http.Client
	proxy   *httputil.ReverseProxy
	pingOK  chan struct{}
}

type relay struct {
	secret string
	marker string
	start  time.Time

	mu       sync.Mutex // guards mode, attempts, tunnels, the variants and mgmt
	mode     string
	attempts []*attempt
	tunnels  map[string]*tunnel

	healthVariant string // how /_relay/health answers: see handleHealth
	nodesVariant  string // how /_relay/nodes answers: see handleNodes
	updateVariant string // how /_relay/update answers: see handleUpdate
	mgmt          mgmtSeen

	connMu    sync.Mutex // guards unsettled
	unsettled map[net.Conn]bool
}

func (r *relay) sinceMs() int64 { return time.Since(r.start).Milliseconds() }

// ---- recording the raw request head ----

type recordingConn struct {
	net.Conn
	mu   sync.Mutex
	head []byte
}

func (c *recordingConn) Read(p []byte) (int, error) {
	n, err := c.Conn.Read(p)
	c.mu.Lock()
	if len(c.head) < 8192 {
		c.head = append(c.head, p[:n]...)
	}
	c.mu.Unlock()
	return n, err
}

func (c *recordingConn) requestHead() string {
	c.mu.Lock()
	defer c.mu.Unlock()
	s := string(c.head)
	if i := strings.Index(s, "\r\n\r\n"); i >= 0 {
		return s[:i+4]
	}
	return s
}

type recordingListener struct {
	net.Listener
	r *relay
}

func (l recordingListener) Accept() (net.Conn, error) {
	c, err := l.Listener.Accept()
	if err != nil {
		return nil, err
	}
	rc := &recordingConn{Conn: c}
	l.r.connArrived(rc)
	return rc, nil
}

// ---- settling ----
//
// A connection is unsettled from its accept until its first request has been seen (an upgrade
// is recorded as an attempt) or it has closed. A listener hands out connections in the order
// they came, so when a test's request on the same listener is handled, every connection that
// reached it before has been accepted; waiting until none is unsettled makes the list of
// attempts complete up to that request. (A TLS relay's control listener is another listener:
// there the list is complete only for connections that were accepted already.)

func (r *relay) connArrived(c net.Conn) {
	r.connMu.Lock()
	r.unsettled[c] = true
	r.connMu.Unlock()
}

func (r *relay) settle(c net.Conn) {
	r.connMu.Lock()
	delete(r.unsettled, c)
	r.connMu.Unlock()
}

func (r *relay) settleRequest(req *http.Request) {
	if c, ok := req.Context().Value(connKey{}).(net.Conn); ok {
		r.settle(c)
	}
}

// Waits until no connection is unsettled, up to 5 s.
func (r *relay) waitSettled() {
	until := time.Now().Add(5 * time.Second)
	for time.Now().Before(until) {
		r.connMu.Lock()
		n := len(r.unsettled)
		r.connMu.Unlock()
		if n == 0 {
			return
		}
		time.Sleep(time.Millisecond)
	}
}

type connKey struct{}

type ctxT = context.Context

func withConn(ctx context.Context, c net.Conn) context.Context {
	return context.WithValue(ctx, connKey{}, c)
}

// ---- connections after the hijack ----

// Reads first what the HTTP server had buffered; the first write can carry a prefix.
type tunnelConn struct {
	net.Conn
	r      *bufio.Reader
	mu     sync.Mutex
	prefix []byte
}

func (c *tunnelConn) Read(p []byte) (int, error) { return c.r.Read(p) }

func (c *tunnelConn) Write(p []byte) (int, error) {
	c.mu.Lock()
	defer c.mu.Unlock()
	if c.prefix != nil {
		buf := append(c.prefix, p...)
		c.prefix = nil
		n, err := c.Conn.Write(buf)
		n -= len(buf) - len(p)
		if n < 0 {
			n = 0
		}
		return n, err
	}
	return c.Conn.Write(p)
}

// ---- the upgrade ----

func (r *relay) handleConnect(w http.ResponseWriter, req *http.Request) {
	r.mu.Lock()
	mode := r.mode
	r.mu.Unlock()
	a := &attempt{
		AtMs:     r.sinceMs(),
		Mode:     mode,
		Node:     req.URL.Query().Get("node"),
		RawQuery: req.URL.RawQuery,
		Host:     req.Host,
		SecretOK: subtle.ConstantTimeCompare([]byte(req.Header.Get("X-Relay-Secret")), []byte(r.secret)) == 1,
	}
	if rc, ok := req.Context().Value(connKey{}).(*recordingConn); ok {
		a.Head = rc.requestHead()
	}
	r.mu.Lock()
	r.attempts = append(r.attempts, a)
	r.mu.Unlock()
	r.settleRequest(req)

	if req.Method != http.MethodPost || !strings.EqualFold(req.Header.Get("Upgrade"), "quorvane-relay") {
		http.Error(w, "upgrade required", http.StatusBadRequest)
		return
	}
	if !a.SecretOK || mode == modeReject {
		http.Error(w, "forbidden", http.StatusForbidden)
		return
	}
	conn, brw, err := w.(http.Hijacker).Hijack()
	if err != nil {
		return
	}
	if mode == modeSilent {
		_, _ = io.Copy(io.Discard, brw)
		conn.Close()
		r.mu.Lock()
		a.ClosedAtMs = r.sinceMs()
		r.mu.Unlock()
		return
	}
	tc := &tunnelConn{Conn: conn, r: brw.Reader}
	if mode == modeCombined {
		tc.prefix = []byte(switching)
	} else if _, err := conn.Write([]byte(switching)); err != nil {
		conn.Close()
		return
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = io.Discard
	sess, err := yamux.Client(tc, cfg)
	if err != nil {
		conn.Close()
		return
	}
	t := r.newTunnel(sess)
	if mode == modeCombined {
		go func() {
			if _, err := sess.Ping(); err == nil {
				close(t.pingOK)
			}
		}()
	}
	r.mu.Lock()
	if old := r.tunnels[a.Node]; old != nil {
		old.session.Close()
	}
	r.tunnels[a.Node] = t
	r.mu.Unlock()
	go func() {
		<-sess.CloseChan()
		r.mu.Lock()
		if r.tunnels[a.Node] == t {
			delete(r.tunnels, a.Node)
		}
		a.ClosedAtMs = r.sinceMs()
		r.mu.Unlock()
	}()
}

func (r *relay) newTunnel(sess *yamux.Session) *tunnel {
	transport := &http.Transport{
		DialContext:         func(_ ctxT, _, _ string) (net.Conn, error) { return sess.Open() },
		MaxIdleConns:        1024,
		MaxIdleConnsPerHost: 1024,
		IdleConnTimeout:     30 * time.Second,
		DisableCompression:  true,
	}
	t := &tunnel{session: sess, client: &http.Client{Transport: transport}, pingOK: make(chan struct{})}
	t.proxy = &httputil.ReverseProxy{
		Director:      func(*http.Request) {},
		Transport:     transport,
		FlushInterval: -1,
		ErrorLog:      nil,
	}
	return t
}

// ---- forwarding ----

func (r *relay) tunnelFor(node string) *tunnel {
	r.mu.Lock()
	defer r.mu.Unlock()
	return r.tunnels[node]
}

func (r *relay) handleForward(w http.ResponseWriter, req *http.Request) {
	r.settleRequest(req)
	rest := strings.TrimPrefix(req.URL.EscapedPath(), "/r/")
	node, path, _ := strings.Cut(rest, "/")
	if n, err := url.PathUnescape(node); err == nil {
		node = n
	}
	t := r.tunnelFor(node)
	if t == nil {
		http.Error(w, "node offline", http.StatusBadGateway)
		return
	}
	out := req.Clone(req.Context())
	out.URL.Scheme = "http"
	out.URL.Host = r.marker
	out.URL.RawPath = "/" + path
	if p, err := url.PathUnescape("/" + path); err == nil {
		out.URL.Path = p
	} else {
		out.URL.Path = "/" + path
		out.URL.RawPath = ""
	}
	out.Host = r.marker
	ip, _, err := net.SplitHostPort(req.RemoteAddr)
	if err != nil {
		ip = req.RemoteAddr
	}
	// Test knobs: another device address, another Host, no forwarding headers at all.
	if v := req.Header.Get("X-Test-Client-IP"); v != "" {
		ip = v
	}
	if v := req.Header.Get("X-Test-Host"); v != "" {
		out.Host = v
	}
	noForward := req.Header.Get("X-Test-No-Forward") != ""
	// And a transport that is slow to make its last read of a body (milliseconds).
	var endDelay time.Duration
	if ms, err := strconv.Atoi(req.Header.Get("X-Test-Body-End-Delay")); err == nil && ms > 0 {
		endDelay = time.Duration(ms) * time.Millisecond
	}
	for _, k := range []string{"X-Test-Client-IP", "X-Test-Host", "X-Test-No-Forward", "X-Test-Body-End-Delay"} {
		out.Header.Del(k)
	}
	if noForward {
		out.Header.Del("X-Real-IP")
		out.Header["X-Forwarded-For"] = nil
	} else {
		out.Header.Set("X-Real-IP", ip)
	}
	// A body of known length ends at that length here. The server drains and closes the body of
	// a request on a kept-alive connection as soon as the reply's head is written, and the
	// transport, having copied the declared length, reads the body once more to see that it
	// ends there: when the bridge answers fast, that read meets the closed body, the transport
	// takes it for a failed write and closes the stream under the reply it is still reading.
	if out.ContentLength > 0 {
		out.Body = &declaredBody{body: out.Body, left: out.ContentLength, endDelay: endDelay}
	}
	t.proxy.ServeHTTP(w, out)
}

// A request body that gives io.EOF once its declared length has been read, without reading the
// server's body again.
type declaredBody struct {
	body     io.ReadCloser
	left     int64
	endDelay time.Duration // before a read past the end
}

func (b *declaredBody) Read(p []byte) (int, error) {
	if b.left <= 0 {
		time.Sleep(b.endDelay)
		return 0, io.EOF
	}
	if int64(len(p)) > b.left {
		p = p[:b.left]
	}
	n, err := b.body.Read(p)
	b.left -= int64(n)
	return n, err
}

func (b *declaredBody) Close() error { return b.body.Close() }

// ---- management endpoints ----

const relayVersion = "v0.9.1-test"

// What the management endpoints saw.
type mgmtSeen struct {
	Health        int          `json:"health"`
	Nodes         int          `json:"nodes"`
	Redirected    int          `json:"redirected"`
	SecretHeaders []string     `json:"secretHeaders"` // X-Relay-Secret of each request to /_relay/health and /_relay/nodes, "" when none
	Queries       []string     `json:"queries"`       // the raw query of each of those requests
	Updates       []updateSeen `json:"updates"`       // each request to /_relay/update
}

// One request to /_relay/update as it arrived.
type updateSeen struct {
	Secret      string `json:"secret"`
	ContentType string `json:"contentType"`
	Body        string `json:"body"`
}

func (r *relay) variants() (string, string) {
	r.mu.Lock()
	defer r.mu.Unlock()
	return r.healthVariant, r.nodesVariant
}

func (r *relay) noteMgmt(req *http.Request, counter *int) {
	r.mu.Lock()
	*counter++
	r.mgmt.SecretHeaders = append(r.mgmt.SecretHeaders, req.Header.Get("X-Relay-Secret"))
	r.mgmt.Queries = append(r.mgmt.Queries, req.URL.RawQuery)
	r.mu.Unlock()
}

// Waits until the client goes away (or 30 s pass): a relay that never answers.
func hang(req *http.Request) {
	select {
	case <-req.Context().Done():
	case <-time.After(30 * time.Second):
	}
}

// GET /_relay/health. Variants: "" (a relay of this system), "zk-false", "zk-missing",
// "zk-string", "version-number", "no-update-flag", "update-off", "status500" (the document of
// a relay of this system with status 500), "not-json", "hang".
func (r *relay) handleHealth(w http.ResponseWriter, req *http.Request) {
	r.settleRequest(req)
	r.noteMgmt(req, &r.mgmt.Health)
	v, _ := r.variants()
	doc := map[string]interface{}{"zeroKnowledge": true, "version": relayVersion, "remoteUpdateEnabled": true}
	status := http.StatusOK
	switch v {
	case "zk-false":
		doc["zeroKnowledge"] = false
	case "zk-missing":
		delete(doc, "zeroKnowledge")
	case "zk-string":
		doc["zeroKnowledge"] = "true"
	case "version-number":
		doc["version"] = 7
	case "no-update-flag":
		delete(doc, "remoteUpdateEnabled")
	case "update-off":
		doc["remoteUpdateEnabled"] = false
	case "status500":
		status = http.StatusInternalServerError
	case "not-json":
		w.Header().Set("Content-Type", "text/html")
		_, _ = io.WriteString(w, "<html>hello</html>")
		return
	case "hang":
		hang(req)
		return
	}
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	_ = json.NewEncoder(w).Encode(doc)
}

// POST /_relay/update: starts the relay's own update for the right X-Relay-Secret (200 with a
// JSON object), 401 {"error":...} for any other. Variants: "" (that), "error-text" (500 with an
// error text), "error-empty" (500 with an empty error text), "not-json" (500 with an HTML page),
// "redirect" (307 to /_relay/redirected), "hang".
func (r *relay) handleUpdate(w http.ResponseWriter, req *http.Request) {
	r.settleRequest(req)
	body, _ := io.ReadAll(io.LimitReader(req.Body, 1<<20))
	r.mu.Lock()
	r.mgmt.Updates = append(r.mgmt.Updates, updateSeen{
		Secret: req.Header.Get("X-Relay-Secret"), ContentType: req.Header.Get("Content-Type"), Body: string(body)})
	v := r.updateVariant
	r.mu.Unlock()
	if req.Method != http.MethodPost {
		w.Header().Set("Content-Type", "application/json")
		w.WriteHeader(http.StatusMethodNotAllowed)
		_, _ = io.WriteString(w, `{"error":"method not allowed"}`)
		return
	}
	fail := func(code int, doc string) {
		w.Header().Set("Content-Type", "application/json")
		w.WriteHeader(code)
		_, _ = io.WriteString(w, doc)
	}
	switch v {
	case "error-text":
		fail(http.StatusInternalServerError, `{"error":"升级脚本执行失败"}`)
		return
	case "error-empty":
		fail(http.StatusInternalServerError, `{"error":""}`)
		return
	case "not-json":
		w.Header().Set("Content-Type", "text/html")
		w.WriteHeader(http.StatusInternalServerError)
		_, _ = io.WriteString(w, "<html>oops</html>")
		return
	case "redirect":
		http.Redirect(w, req, "/_relay/redirected", http.StatusTemporaryRedirect)
		return
	case "hang":
		hang(req)
		return
	}
	if subtle.ConstantTimeCompare([]byte(req.Header.Get("X-Relay-Secret")), []byte(r.secret)) != 1 {
		fail(http.StatusUnauthorized, `{"error":"unauthorized"}`)
		return
	}
	var in struct {
		GhProxy string `json:"ghProxy"`
	}
	if err := json.Unmarshal(body, &in); err != nil {
		fail(http.StatusBadRequest, `{"error":"invalid json"}`)
		return
	}
	writeJSON(w, map[string]interface{}{"ok": true, "message": "relay update started", "version": relayVersion, "ghProxy": in.GhProxy})
}

// GET /_relay/nodes: the attached nodes for the right X-Relay-Secret, 403 for any other.
// Variants: "" (that), "401", "403", "404", "500" (the status whatever the secret), "no-list"
// (200 without a node list), "redirect" (302 to /_relay/redirected), "hang".
func (r *relay) handleNodes(w http.ResponseWriter, req *http.Request) {
	r.settleRequest(req)
	r.noteMgmt(req, &r.mgmt.Nodes)
	_, v := r.variants()
	switch v {
	case "401", "403", "404", "500":
		code, _ := strconv.Atoi(v)
		w.Header().Set("Content-Type", "application/json")
		w.WriteHeader(code)
		_, _ = io.WriteString(w, `{"error":"variant"}`)
		return
	case "no-list":
		writeJSON(w, map[string]interface{}{"relay": relayVersion})
		return
	case "redirect":
		http.Redirect(w, req, "/_relay/redirected", http.StatusFound)
		return
	case "hang":
		hang(req)
		return
	}
	if subtle.ConstantTimeCompare([]byte(req.Header.Get("X-Relay-Secret")), []byte(r.secret)) != 1 {
		http.Error(w, "forbidden", http.StatusForbidden)
		return
	}
	r.mu.Lock()
	nodes := []map[string]interface{}{}
	for id, t := range r.tunnels {
		nodes = append(nodes, map[string]interface{}{"id": id, "streams": t.session.NumStreams()})
	}
	r.mu.Unlock()
	writeJSON(w, map[string]interface{}{"nodes": nodes})
}

// Where the "redirect" variant points: counts the requests that followed it.
func (r *relay) handleRedirected(w http.ResponseWriter, req *http.Request) {
	r.settleRequest(req)
	r.mu.Lock()
	r.mgmt.Redirected++
	r.mu.Unlock()
	writeJSON(w, map[string]interface{}{"nodes": []map[string]string{{"id": "followed"}}})
}

// ---- test endpoints ----

func writeJSON(w http.ResponseWriter, v interface{}) {
	w.Header().Set("Content-Type", "application/json")
	_ = json.NewEncoder(w).Encode(v)
}

// The test pattern of large bodies: byte i is i mod 251.
type patternReader struct{ off, n int64 }

func (p *patternReader) Read(b []byte) (int, error) {
	if p.off >= p.n {
		return 0, io.EOF
	}
	k := int64(len(b))
	if k > p.n-p.off {
		k = p.n - p.off
	}
	for i := int64(0); i < k; i++ {
		b[i] = byte((p.off + i) % 251)
	}
	p.off += k
	return int(k), nil
}

func (r *relay) handleTest(w http.ResponseWriter, req *http.Request) {
	q := req.URL.Query()
	r.settleRequest(req)
	switch strings.TrimPrefix(req.URL.Path, "/_test/") {
	case "attempts":
		// Complete up to this request: every connection before it is recorded or gone.
		r.waitSettled()
		r.mu.Lock()
		list := append([]*attempt(nil), r.attempts...)
		data, _ := json.Marshal(list)
		r.mu.Unlock()
		w.Header().Set("Content-Type", "application/json")
		_, _ = w.Write(data)
	case "mode":
		r.mu.Lock()
		r.mode = q.Get("m")
		r.mu.Unlock()
		writeJSON(w, map[string]string{"mode": q.Get("m")})
	case "tunnel":
		t := r.tunnelFor(q.Get("node"))
		res := map[string]interface{}{"connected": t != nil}
		if t != nil {
			res["streams"] = t.session.NumStreams()
			select {
			case <-t.pingOK:
				res["pingOk"] = true
			default:
				res["pingOk"] = false
			}
		}
		writeJSON(w, res)
	case "drop":
		if t := r.tunnelFor(q.Get("node")); t != nil {
			t.session.Close()
		}
		writeJSON(w, map[string]bool{"dropped": true})
	case "management":
		// ?health=<variant>&nodes=<variant> sets the variants (either may be left out; an
		// empty value is the default answer); the reply is what the endpoints saw so far.
		r.mu.Lock()
		if q.Has("health") {
			r.healthVariant = q.Get("health")
		}
		if q.Has("nodes") {
			r.nodesVariant = q.Get("nodes")
		}
		if q.Has("update") {
			r.updateVariant = q.Get("update")
		}
		if q.Has("reset") {
			r.mgmt = mgmtSeen{}
		}
		seen := r.mgmt
		seen.SecretHeaders = append([]string{}, r.mgmt.SecretHeaders...)
		seen.Queries = append([]string{}, r.mgmt.Queries...)
		seen.Updates = append([]updateSeen{}, r.mgmt.Updates...)
		r.mu.Unlock()
		writeJSON(w, seen)
	case "burst":
		r.burst(w, q.Get("node"), q.Get("path"), atoi(q.Get("n")))
	case "fetch":
		r.fetch(w, q.Get("node"), q.Get("path"))
	case "upload":
		r.upload(w, q.Get("node"), q.Get("path"), int64(atoi(q.Get("bytes"))))
	default:
		http.NotFound(w, req)
	}
}

func atoi(s string) int {
	n, _ := strconv.Atoi(s)
	return n
}

// Opens n streams at once, sends one request on each before reading any answer, and reports
// how many got 200 and how many streams were open at the most.
func (r *relay) burst(w http.ResponseWriter, node, path string, n int) {
	t := r.tunnelFor(node)
	if t == nil {
		http.Error(w, "node offline", http.StatusBadGateway)
		return
	}
	var mu sync.Mutex
	ok, maxOpen := 0, 0
	var errs []string
	done := make(chan struct{})
	go func() {
		for {
			select {
			case <-done:
				return
			case <-time.After(time.Millisecond):
				mu.Lock()
				if k := t.session.NumStreams(); k > maxOpen {
					maxOpen = k
				}
				mu.Unlock()
			}
		}
	}()
	var wg sync.WaitGroup
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			err := func() error {
				s, err := t.session.Open()
				if err != nil {
					return err
				}
				defer s.Close()
				req := fmt.Sprintf("GET %s?i=%d HTTP/1.1\r\nHost: %s\r\nX-Real-IP: 127.0.0.1\r\nConnection: close\r\n\r\n", path, i, r.marker)
				if _, err := s.Write([]byte(req)); err != nil {
					return err
				}
				resp, err := http.ReadResponse(bufio.NewReader(s), nil)
				if err != nil {
					return err
				}
				defer resp.Body.Close()
				body, err := io.ReadAll(resp.Body)
				if err != nil {
					return err
				}
				if resp.StatusCode != 200 {
					return fmt.Errorf("status %d: %s", resp.StatusCode, body)
				}
				return nil
			}()
			mu.Lock()
			if err == nil {
				ok++
			} else if len(errs) < 5 {
				errs = append(errs, err.Error())
			}
			mu.Unlock()
		}(i)
	}
	wg.Wait()
	close(done)
	mu.Lock()
	defer mu.Unlock()
	writeJSON(w, map[string]interface{}{"ok": ok, "errors": errs, "maxStreams": maxOpen})
}

// Fetches a path through the tunnel and checks the body against the test pattern.
func (r *relay) fetch(w http.ResponseWriter, node, path string) {
	t := r.tunnelFor(node)
	if t == nil {
		http.Error(w, "node offline", http.StatusBadGateway)
		return
	}
	started := time.Now()
	resp, err := t.client.Get("http://" + r.marker + path)
	if err != nil {
		writeJSON(w, map[string]interface{}{"error": err.Error()})
		return
	}
	defer resp.Body.Close()
	var total int64
	patternOK := true
	buf := make([]byte, 256*1024)
	for {
		n, err := resp.Body.Read(buf)
		for i := 0; i < n; i++ {
			if buf[i] != byte((total+int64(i))%251) {
				patternOK = false
			}
		}
		total += int64(n)
		if err != nil {
			if !errors.Is(err, io.EOF) {
				writeJSON(w, map[string]interface{}{"error": err.Error(), "bytes": total})
				return
			}
			break
		}
	}
	writeJSON(w, map[string]interface{}{"status": resp.StatusCode, "bytes": total,
		"patternOk": patternOK, "ms": time.Since(started).Milliseconds()})
}

// Sends n pattern bytes as a request body through the tunnel; gives the answer.
func (r *relay) upload(w http.ResponseWriter, node, path string, n int64) {
	t := r.tunnelFor(node)
	if t == nil {
		http.Error(w, "node offline", http.StatusBadGateway)
		return
	}
	req, _ := http.NewRequest(http.MethodPost, "http://"+r.marker+path, &patternReader{n: n})
	req.ContentLength = n
	resp, err := t.client.Do(req)
	if err != nil {
		writeJSON(w, map[string]interface{}{"error": err.Error()})
		return
	}
	defer resp.Body.Close()
	body, _ := io.ReadAll(resp.Body)
	writeJSON(w, map[string]interface{}{"status": resp.StatusCode, "body": string(body)})
}

// ---- TLS ----

// A fresh CA and a certificate for the given hosts (IP addresses and names); the CA goes to
// caOut in PEM form.
func makeTLS(hosts []string, caOut string) (*tls.Config, error) {
	caKey, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return nil, err
	}
	now := time.Now()
	caTmpl := &x509.Certificate{
		SerialNumber:          big.NewInt(1),
		Subject:               pkix.Name{CommonName: "test relay CA"},
		NotBefore:             now.Add(-time.Hour),
		NotAfter:              now.Add(24 * time.Hour),
		IsCA:                  true,
		KeyUsage:              x509.KeyUsageCertSign,
		BasicConstraintsValid: true,
	}
	caDER, err := x509.CreateCertificate(rand.Reader, caTmpl, caTmpl, &caKey.PublicKey, caKey)
	if err != nil {
		return nil, err
	}
	ca, _ := x509.ParseCertificate(caDER)
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return nil, err
	}
	leaf := &x509.Certificate{
		SerialNumber: big.NewInt(2),
		Subject:      pkix.Name{CommonName: "test relay"},
		NotBefore:    now.Add(-time.Hour),
		NotAfter:     now.Add(24 * time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
	for _, h := range hosts {
		if ip := net.ParseIP(h); ip != nil {
			leaf.IPAddresses = append(leaf.IPAddresses, ip)
		} else if h != "" {
			leaf.DNSNames = append(leaf.DNSNames, h)
		}
	}
	leafDER, err := x509.CreateCertificate(rand.Reader, leaf, ca, &key.PublicKey, caKey)
	if err != nil {
		return nil, err
	}
	if err := os.WriteFile(caOut, pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: caDER}), 0o600); err != nil {
		return nil, err
	}
	return &tls.Config{Certificates: []tls.Certificate{{Certificate: [][]byte{leafDER}, PrivateKey: key}}}, nil
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "address to listen on")
	secret := flag.String("secret", "", "the secret bridges must present")
	mode := flag.String("mode", modeOK, "how to answer upgrades: ok, reject, silent, combined")
	marker := flag.String("marker", "relay-tunnel.quorvane.internal", "Host header of forwarded requests")
	tlsHosts := flag.String("tls-hosts", "", "serve TLS with a certificate for these comma-separated hosts")
	caOut := flag.String("ca-out", "", "where to write the CA certificate (with -tls-hosts)")
	flag.Parse()

	r := &relay{secret: *secret, marker: *marker, start: time.Now(), mode: *mode,
		tunnels: map[string]*tunnel{}, unsettled: map[net.Conn]bool{}}
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	var l net.Listener = ln
	if *tlsHosts != "" {
		cfg, err := makeTLS(strings.Split(*tlsHosts, ","), *caOut)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		l = tls.NewListener(ln, cfg)
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/_bridge/connect", r.handleConnect)
	mux.HandleFunc("/_test/", r.handleTest)
	mux.HandleFunc("/_relay/health", r.handleHealth)
	mux.HandleFunc("/_relay/nodes", r.handleNodes)
	mux.HandleFunc("/_relay/update", r.handleUpdate)
	mux.HandleFunc("/_relay/redirected", r.handleRedirected)
	mux.HandleFunc("/r/", r.handleForward)
	srv := &http.Server{
		Handler:     mux,
		ConnContext: func(ctx ctxT, c net.Conn) ctxT { return withConn(ctx, c) },
		ConnState: func(c net.Conn, s http.ConnState) {
			if s == http.StateClosed || s == http.StateHijacked {
				r.settle(c)
			}
		},
		ErrorLog: nil,
	}
	fmt.Printf("LISTEN %s\n", ln.Addr().String())
	if *tlsHosts != "" {
		// Tests steer a TLS relay through a plain listener of its own.
		cl, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		fmt.Printf("CONTROL %s\n", cl.Addr().String())
		go func() { _ = http.Serve(cl, mux) }()
	}
	os.Stdout.Sync()

	// On SIGTERM the tunnels end with a go-away, as a relay that shuts down does.
	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGTERM, syscall.SIGINT)
	go func() {
		<-sig
		r.mu.Lock()
		for _, t := range r.tunnels {
			t.session.Close()
		}
		r.mu.Unlock()
		os.Exit(0)
	}()
	_ = srv.Serve(recordingListener{Listener: l, r: r})
}
