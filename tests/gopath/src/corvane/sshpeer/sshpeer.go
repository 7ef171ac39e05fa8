// Package sshpeer holds what the Go SSH peers of the tests and benchmarks share: a byte
// stream in binary WebSocket messages, one message per write, as the bridge sends it, and
// the parsing of their list flags.
package sshpeer

import (
	"io"
	"net"
	"strings"
	"sync"
	"time"

	"github.com/gorilla/websocket"
)

// WSConn is a net.Conn over a WebSocket connection.
type WSConn struct {
	ws  *websocket.Conn
	r   io.Reader
	wmu sync.Mutex
}

func NewWSConn(ws *websocket.Conn) *WSConn { return &WSConn{ws: ws} }

func (c *WSConn) Read(p []byte) (int, error) {
	for {
		if c.r == nil {
			_, r, err := c.ws.NextReader()
			if err != nil {
				return 0, err
			}
			c.r = r
		}
		n, err := c.r.Read(p)
		if err == io.EOF {
			c.r = nil
			if n > 0 {
				return n, nil
			}
			continue
		}
		return n, err
	}
}

// Gatherer is a network connection that can hold its writes and send them as one.
type Gatherer interface {
	Gather()      // hold writes from now on
	Flush() error // send what is held in one write and stop holding
}

func (c *WSConn) Write(p []byte) (int, error) {
	c.wmu.Lock()
	defer c.wmu.Unlock()
	// The writer sends each frame on its own; gathered, a message of many small frames costs
	// one system call, not one per frame.
	g, gather := c.ws.UnderlyingConn().(Gatherer)
	if gather {
		g.Gather()
	}
	err := c.ws.WriteMessage(websocket.BinaryMessage, p)
	if gather {
		if ferr := g.Flush(); err == nil {
			err = ferr
		}
	}
	if err != nil {
		return 0, err
	}
	return len(p), nil
}

func (c *WSConn) Close() error                      { return c.ws.Close() }
func (c *WSConn) LocalAddr() net.Addr               { return c.ws.LocalAddr() }
func (c *WSConn) RemoteAddr() net.Addr              { return c.ws.RemoteAddr() }
func (c *WSConn) SetDeadline(t time.Time) error     { return c.ws.UnderlyingConn().SetDeadline(t) }
func (c *WSConn) SetReadDeadline(t time.Time) error { return c.ws.UnderlyingConn().SetReadDeadline(t) }
func (c *WSConn) SetWriteDeadline(t time.Time) error {
	return c.ws.UnderlyingConn().SetWriteDeadline(t)
}

// List splits a comma-separated flag value; empty means none.
func List(list string) []string {
	if list == "" {
		return nil
	}
	return strings.Split(list, ",")
}
