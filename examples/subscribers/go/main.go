// Command subscriber prints the events that kestrelix-translator publishes,
// one line each.
//
// It connects to the service's Unix socket, where every frame is a 4-byte
// little-endian payload length followed by that many bytes of JSON, and prints
// a summary line per event on standard output. Connection news goes to
// standard error. When the service goes away (a restart, a stop) it connects
// again every second; events published while it was away are not seen.
//
//	subscriber -socket /run/kestrelix-translator/events.sock
//	subscriber -socket events.sock -count 100 -collection app.example.feed.post
//
// -collection (repeatable) keeps only the commit events of those collections;
// identity and account events always pass, as with the service's own filter.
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

const retryDelay = time.Second

// Event is one event; of the three payloads only the one Kind names is set.
type Event struct {
	Did      string             `json:"did"`
	TimeUS   int64              `json:"time_us"`
	Kind     string             `json:"kind"`
	Commit   *Commit            `json:"commit"`
	Identity *IdentityOrAccount `json:"identity"`
	Account  *IdentityOrAccount `json:"account"`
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

type subscriber struct {
	path        string
	count       int
	collections map[string]bool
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
	path := flag.String("socket", "", "the service's ipc_socket_path (required)")
	count := flag.Int("count", 0, "stop after `N` events (0: never)")
	var collections stringList
	flag.Var(&collections, "collection", "print only commits of this `collection` (repeatable)")
	flag.Parse()
	if *path == "" || *count < 0 {
		flag.Usage()
		os.Exit(2)
	}
	s := subscriber{path: *path, count: *count, collections: map[string]bool{}}
	for _, c := range collections {
		s.collections[c] = true
	}
	for {
		err := s.run()
		if errors.Is(err, errDone) {
			return
		}
		if errors.Is(err, io.EOF) {
			err = errors.New("the service closed the connection")
		}
		log.Printf("%v; retrying in %v", err, retryDelay)
		time.Sleep(retryDelay)
	}
}
