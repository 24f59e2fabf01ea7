// Command subscriber prints the events that kestrelix-translator publishes,
// one line each.
//
// It connects to one of the service's Unix sockets, where every frame is a
// 4-byte little-endian payload length followed by that many bytes of JSON, and
// prints a summary line per event on standard output. Connection news goes to
// standard error. When the service goes away (a restart, a stop) it connects
// again every second; events published while it was away are not seen.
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
	"strings"
	"time"
)

const (
	retryDelay  = time.Second
	exitRefused = 3
)

// Event is one event; of the three payloads only the one Kind names is set.
// Control is set instead on the service's own frames on the subscribe socket.
type Event struct {
	Control  *string            `json:"control"`
	Did      string             `json:"did"`
	TimeUS   int64              `json:"time_us"`
	Kind     string             `json:"kind"`
	Commit   *Commit            `json:"commit"`
	Identity *IdentityOrAccount `json:"identity"`
	Account  *IdentityOrAccount `json:"account"`
}

// Answer holds the members of the subscribe socket's answers and notices.
type Answer struct {
	Control string  `json:"control"`
	Request *uint64 `json:"request"`
	Reason  *string `json:"reason"`
	Member  *string `json:"member"`
	Message *string `json:"message"`
	Missed  *uint64 `json:"missed"`
}

// Request is what a subscriber asks the subscribe socket for; a member left
// out means "everything".
type Request struct {
	Collections []string `json:"collections,omitempty"`
	Dids        []string `json:"dids,omitempty"`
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
	request     []byte          // written first, on the subscribe socket only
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
		if err := writeFrame(conn, s.request); err != nil {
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
	s := subscriber{path: *path, count: *count, collections: map[string]bool{}}
	if *subscribePath != "" {
		s.path = *subscribePath
		request, err := json.Marshal(Request{Collections: collections, Dids: dids})
		if err != nil {
			log.Fatalf("request: %v", err)
		}
		s.request = request
	} else {
		for _, c := range collections {
			s.collections[c] = true
		}
	}
	for {
		err := s.run()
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
