// Command subscriber prints the events that kestrelix-translator publishes,
// one line each.
//
// It connects to one of the service's Unix sockets, where every frame is a
// 4-byte little-endian payload length followed by that many bytes of JSON, and
// prints a summary line per event on standard output. Connection news goes to
// standard error. When the service goes away (a restart, a stop) it connects
// again every second; events published while it was away are not seen, unless
// it keeps a position (-state-file, -since: below).
//
//	subscriber -socket /run/kestrelix-translator/events.sock
//	subscriber -socket events.sock -count 100 -collection app.example.feed.post
//	subscriber -subscribe-socket subscribe.sock -collection 'app.example.feed.*' -did did:example:alice
//
// -collection (repeatable) keeps only the commit events of those collections;
// identity and account events always pass, as with the service's own filter.
// On the events socket (-socket) the subscriber filters for itself and a
// collection is an exact name. On the subscribe socket (-subscribe-socket) it
// writes a request instead, in the same framing, and the service filters: a
// collection ending in ".*" is then a prefix of whole segments, and -did
// (repeatable) keeps only the events of those accounts. The service answers
// each request before any event; a refusal is printed and ends the program
// with status 3, without connecting again.
//
// With the service's event log on, -state-file PATH (subscribe socket only)
// keeps the subscriber's position in a file: the token TIME_US:COUNT of the
// last event printed, written through a temporary file and a rename, at most
// once a second while events come, when a connection ends and at exit. A
// start, and every reconnection, asks the service to resume from that
// position, so a restart of the service or of the subscriber loses nothing.
// The position is saved after the events it names are printed, never before:
// a subscriber that is killed prints again the events after its last save (at
// most about a second's worth), and nothing is missing. -since TIME_US starts
// in the past (every event of the messages after that time) when there is no
// position yet.
//
//	subscriber -subscribe-socket subscribe.sock -state-file position -since 0
package main

import (
	"bufio"
	"encoding/binary"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"os"
	"os/signal"
	"regexp"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"
)

const (
	retryDelay  = time.Second
	saveEvery   = time.Second
	exitRefused = 3
)

var tokenPattern = regexp.MustCompile(`^[0-9]+:[0-9]+$`)

// Event is one event; of the three payloads only the one Kind names is set.
// Control is set instead on the service's own frames on the subscribe socket.
type Event struct {
	Control  *string            `json:"control"`
	Did      string             `json:"did"`
	TimeUS   *int64             `json:"time_us"`
	Kind     string             `json:"kind"`
	Commit   *Commit            `json:"commit"`
	Identity *IdentityOrAccount `json:"identity"`
	Account  *IdentityOrAccount `json:"account"`
}

// Answer holds the members of the subscribe socket's answers and notices.
type Answer struct {
	Control  string  `json:"control"`
	Request  *uint64 `json:"request"`
	Reason   *string `json:"reason"`
	Member   *string `json:"member"`
	Message  *string `json:"message"`
	Missed   *uint64 `json:"missed"`
	AfterUS  *int64  `json:"after_us"`
	BeforeUS *int64  `json:"before_us"`
}

// Request is what a subscriber asks the subscribe socket for; a member left
// out means "everything". Since or Resume name where the stream starts;
// neither: the live end.
type Request struct {
	Collections []string `json:"collections,omitempty"`
	Dids        []string `json:"dids,omitempty"`
	Since       *int64   `json:"since,omitempty"`
	Resume      string   `json:"resume,omitempty"`
}

// position is where the subscriber stands in the stream: the time_us of the
// last event it printed and how many events of that time it printed (the
// events of one message share a time_us, and messages have increasing ones).
// Its token, TIME_US:COUNT, is what a request's Resume takes. The reading
// loop, the saver and the signal handler share it.
type position struct {
	mu     sync.Mutex
	path   string // the state file; "" keeps the position in memory only
	known  bool   // an event was printed, or the state file named one
	timeUS int64
	count  uint64
	saved  string // the token in the state file
	// Where to start while no event has been printed; nil: the live end.
	since *int64
}

// load reads the state file: a missing or empty one holds no position yet.
func (p *position) load() error {
	data, err := os.ReadFile(p.path)
	if errors.Is(err, os.ErrNotExist) {
		return nil
	}
	if err != nil {
		return err
	}
	text := strings.TrimSpace(string(data))
	if text == "" {
		return nil
	}
	if !tokenPattern.MatchString(text) {
		if len(text) > 80 {
			text = text[:80]
		}
		return fmt.Errorf("%s does not hold a position (TIME_US:COUNT): %q", p.path, text)
	}
	timeText, countText, _ := strings.Cut(text, ":")
	var errTime, errCount error
	p.timeUS, errTime = strconv.ParseInt(timeText, 10, 64)
	p.count, errCount = strconv.ParseUint(countText, 10, 64)
	if errTime != nil || errCount != nil {
		return fmt.Errorf("%s holds a position out of range: %q", p.path, text)
	}
	p.known, p.saved = true, text
	return nil
}

func (p *position) token() string {
	return strconv.FormatInt(p.timeUS, 10) + ":" + strconv.FormatUint(p.count, 10)
}

// start sets where the next connection's request starts. A subscriber that
// starts at the live end and has printed nothing when it connects again asks
// for the messages from its first connection on, not for the new live end.
func (p *position) start(r *Request) {
	p.mu.Lock()
	defer p.mu.Unlock()
	r.Since, r.Resume = nil, ""
	switch {
	case p.known:
		r.Resume = p.token()
	case p.since != nil:
		r.Since = p.since
	default:
		since := time.Now().UnixMicro() - 1
		p.since = &since
	}
}

// printed counts an event once it is printed.
func (p *position) printed(timeUS int64) {
	p.mu.Lock()
	defer p.mu.Unlock()
	if p.known && p.timeUS == timeUS {
		p.count++
	} else {
		p.known, p.timeUS, p.count = true, timeUS, 1
	}
}

// save writes the token to the state file when it changed: a temporary file
// renamed over the state file, so that a reader sees the old token or the new.
func (p *position) save() {
	p.mu.Lock()
	defer p.mu.Unlock()
	if p.path == "" || !p.known || p.token() == p.saved {
		return
	}
	token := p.token()
	temporary := p.path + ".tmp"
	err := func() error {
		f, err := os.Create(temporary)
		if err != nil {
			return err
		}
		_, err = f.WriteString(token + "\n")
		if err == nil {
			err = f.Sync()
		}
		if closeErr := f.Close(); err == nil {
			err = closeErr
		}
		if err != nil {
			return err
		}
		return os.Rename(temporary, p.path)
	}()
	if err != nil {
		log.Printf("cannot save the position: %v", err)
		return
	}
	p.saved = token
}

type Commit struct {
	Rev        string          `json:"rev"`
	Operation  string          `json:"operation"`
	Collection string          `json:"collection"`
	Rkey       string          `json:"rkey"`
	CID        string          `json:"cid"`
	Record     json.RawMessage `json:"record"`
}

// IdentityOrAccount holds the members of both payloads; absent ones stay nil.
type IdentityOrAccount struct {
	Seq    int64   `json:"seq"`
	Did    string  `json:"did"`
	Time   string  `json:"time"`
	Handle *string `json:"handle"`
	Active *bool   `json:"active"`
	Status *string `json:"status"`
}

func summary(e *Event) string {
	if e.Kind == "commit" && e.Commit != nil {
		c := e.Commit
		return fmt.Sprintf("commit %s %s/%s %s", c.Operation, c.Collection, c.Rkey, e.Did)
	}
	line := e.Kind + " " + e.Did
	body := e.Identity
	if e.Kind == "account" {
		body = e.Account
	}
	if body == nil {
		return line
	}
	line += fmt.Sprintf(" seq=%d", body.Seq)
	if body.Handle != nil {
		line += " handle=" + *body.Handle
	}
	if body.Active != nil {
		line += fmt.Sprintf(" active=%t", *body.Active)
	}
	if body.Status != nil {
		line += " status=" + *body.Status
	}
	return line
}

type stringList []string

func (l *stringList) String() string     { return strings.Join(*l, ",") }
func (l *stringList) Set(v string) error { *l = append(*l, v); return nil }

// errDone ends the program once -count events are printed.
var errDone = errors.New("count reached")

// refusedError ends the program: connecting again would not help.
type refusedError struct{ text string }

func (e *refusedError) Error() string { return e.text }

func orQuestionMark(n *uint64) string {
	if n == nil {
		return "?"
	}
	return fmt.Sprint(*n)
}

func orQuestionMarkInt(n *int64) string {
	if n == nil {
		return "?"
	}
	return fmt.Sprint(*n)
}

// onControl reports one of the service's own frames on standard error: an
// answer to the request or a notice. A refusal comes back as a refusedError
// with its reason, member (when named) and message.
func onControl(payload []byte) error {
	var a Answer
	if err := json.Unmarshal(payload, &a); err != nil {
		log.Printf("skipping a control frame that does not parse: %v", err)
		return nil
	}
	switch a.Control {
	case "accepted":
		log.Printf("request %s accepted", orQuestionMark(a.Request))
	case "refused":
		text := "request " + orQuestionMark(a.Request) + " refused: no reason given"
		if a.Reason != nil {
			text = "request " + orQuestionMark(a.Request) + " refused: " + *a.Reason
		}
		if a.Member != nil {
			text += " (member " + *a.Member + ")"
		}
		if a.Message != nil {
			text += ": " + *a.Message
		}
		return &refusedError{text}
	case "lagged":
		log.Printf("lagged: the service dropped %s events", orQuestionMark(a.Missed))
	case "gap":
		log.Printf("gap: events of messages after time_us %s and before %s may be missing",
			orQuestionMarkInt(a.AfterUS), orQuestionMarkInt(a.BeforeUS))
	default:
		log.Printf("skipping a control frame of unknown kind %q", a.Control)
	}
	return nil
}

// writeFrame writes payload after its 4-byte little-endian length.
func writeFrame(w io.Writer, payload []byte) error {
	frame := binary.LittleEndian.AppendUint32(make([]byte, 0, 4+len(payload)), uint32(len(payload)))
	_, err := w.Write(append(frame, payload...))
	return err
}

type subscriber struct {
	path        string
	count       int
	collections map[string]bool // filtered here, on the events socket only
	request     *Request        // written first, on the subscribe socket only
	position    *position       // with -state-file or -since only
	printed     int
}

// run reads one connection until it ends; io.EOF means the service closed it
// between two frames.
func (s *subscriber) run() error {
	conn, err := net.Dial("unix", s.path)
	if err != nil {
		return err
	}
	defer conn.Close()
	log.Printf("connected to %s", s.path)
	if s.request != nil {
		if s.position != nil {
			s.position.start(s.request)
		}
		request, err := json.Marshal(s.request)
		if err != nil {
			log.Fatalf("request: %v", err)
		}
		if err := writeFrame(conn, request); err != nil {
			return err
		}
	}
	in := bufio.NewReaderSize(conn, 64<<10)
	var header [4]byte
	for {
		// io.ReadFull keeps reading until it has every byte asked for, so
		// frames split across socket reads come out whole.
		if _, err := io.ReadFull(in, header[:]); err != nil {
			return err
		}
		payload := make([]byte, binary.LittleEndian.Uint32(header[:]))
		if _, err := io.ReadFull(in, payload); err != nil {
			return err
		}
		var e Event
		if err := json.Unmarshal(payload, &e); err != nil {
			log.Printf("skipping a payload that is not an event: %v", err)
			continue
		}
		if s.request != nil && e.Control != nil {
			if err := onControl(payload); err != nil {
				return err
			}
			continue
		}
		if len(s.collections) > 0 && e.Commit != nil && !s.collections[e.Commit.Collection] {
			continue
		}
		if _, err := fmt.Println(summary(&e)); err != nil {
			log.Fatalf("standard output: %v", err)
		}
		// Counted once printed: a saved position never names an event that
		// is not out yet.
		if s.position != nil && e.TimeUS != nil {
			s.position.printed(*e.TimeUS)
		}
		s.printed++
		if s.printed == s.count {
			return errDone
		}
	}
}

func main() {
	log.SetFlags(0)
	path := flag.String("socket", "", "the service's ipc_socket_path")
	subscribePath := flag.String("subscribe-socket", "",
		"the service's subscribe_socket_path: the service filters")
	count := flag.Int("count", 0, "stop after `N` events (0: never)")
	var collections, dids stringList
	flag.Var(&collections, "collection",
		"print only commits of this `collection`, or with -subscribe-socket also of this prefix (NAME.*) (repeatable)")
	flag.Var(&dids, "did", "print only events of this `did`; needs -subscribe-socket (repeatable)")
	statePath := flag.String("state-file", "",
		"keep the position in this `file` and resume from it; needs -subscribe-socket and the service's event log")
	sinceText := flag.String("since", "",
		"start with the events of the messages after this `time_us` when the state file holds no position; needs -subscribe-socket")
	flag.Parse()
	usage := func(message string) {
		log.Print(message)
		flag.Usage()
		os.Exit(2)
	}
	if (*path == "") == (*subscribePath == "") {
		usage("give exactly one of -socket and -subscribe-socket")
	}
	if len(dids) > 0 && *subscribePath == "" {
		usage("-did needs -subscribe-socket")
	}
	if *count < 0 {
		usage("-count must not be negative")
	}
	if *statePath != "" && *subscribePath == "" {
		usage("-state-file needs -subscribe-socket")
	}
	if *sinceText != "" && *subscribePath == "" {
		usage("-since needs -subscribe-socket")
	}
	s := subscriber{path: *path, count: *count, collections: map[string]bool{}}
	if *statePath != "" || *sinceText != "" {
		s.position = &position{path: *statePath}
		if *sinceText != "" {
			since, err := strconv.ParseInt(*sinceText, 10, 64)
			if err != nil || since < 0 {
				usage("-since takes a time_us")
			}
			s.position.since = &since
		}
		if *statePath != "" {
			if err := s.position.load(); err != nil {
				usage(err.Error())
			}
		}
	}
	if *subscribePath != "" {
		s.path = *subscribePath
		s.request = &Request{Collections: collections, Dids: dids}
	} else {
		for _, c := range collections {
			s.collections[c] = true
		}
	}
	if s.position != nil && *statePath != "" {
		// Once a second while running, and on the way out when stopped by
		// a signal.
		go func() {
			for range time.Tick(saveEvery) {
				s.position.save()
			}
		}()
		signals := make(chan os.Signal, 1)
		signal.Notify(signals, os.Interrupt, syscall.SIGTERM)
		go func() {
			sig := <-signals
			s.position.save()
			os.Exit(128 + int(sig.(syscall.Signal)))
		}()
	}
	for {
		err := s.run()
		if s.position != nil {
			s.position.save()
		}
		if errors.Is(err, errDone) {
			return
		}
		var refused *refusedError
		if errors.As(err, &refused) {
			log.Print(refused.text)
			os.Exit(exitRefused)
		}
		if errors.Is(err, io.EOF) {
			err = errors.New("the service closed the connection")
		}
		log.Printf("%v; retrying in %v", err, retryDelay)
		time.Sleep(retryDelay)
	}
}
