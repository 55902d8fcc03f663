// The reference the agent is measured against: the same idle work written the plain way
// with Go's standard library. A status and a health endpoint on loopback, a 5-s ticker,
// and a heartbeat POST to the backend at the start (as the agent's at sign-in) and every 60 s.
package main

import (
	"bytes"
	"encoding/json"
	"flag"
	"log"
	"net"
	"net/http"
	"sync"
	"time"
)

type state struct {
	mu           sync.RWMutex
	LoggedIn     bool   `json:"logged_in"`
	UserName     string `json:"user_name,omitempty"`
	Organization string `json:"organization_name,omitempty"`
	LoggedInAt   string `json:"logged_in_at"`
	LastBeatAt   string `json:"last_heartbeat_at"`
	LastBeatOK   bool   `json:"last_heartbeat_ok"`
	Paused       bool   `json:"paused"`
	Version      string `json:"version"`
	lastSample   time.Time
}

type envelope struct {
	Success bool        `json:"success"`
	Data    interface{} `json:"data,omitempty"`
	Message string      `json:"message"`
}

func writeJSON(w http.ResponseWriter, v interface{}) {
	w.Header().Set("Access-Control-Allow-Origin", "*")
	w.Header().Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
	w.Header().Set("Access-Control-Allow-Headers", "Content-Type")
	w.Header().Set("Content-Type", "application/json")
	json.NewEncoder(w).Encode(v)
}

func main() {
	listen := flag.String("listen", "127.0.0.1:4100", "address of the status endpoint")
	backend := flag.String("backend", "http://127.0.0.1:8787", "backend origin")
	token := flag.String("token", "tok-reference", "bearer token of its reports")
	flag.Parse()

	now := time.Now().UTC().Format(time.RFC3339)
	s := &state{LoggedIn: true, UserName: "Ann", Organization: "Acme", LoggedInAt: now,
		LastBeatAt: "0001-01-01T00:00:00Z", Version: "reference"}

	mux := http.NewServeMux()
	mux.HandleFunc("/status", func(w http.ResponseWriter, r *http.Request) {
		s.mu.RLock()
		defer s.mu.RUnlock()
		writeJSON(w, envelope{true, s, "ok"})
	})
	mux.HandleFunc("/health", func(w http.ResponseWriter, r *http.Request) {
		writeJSON(w, envelope{true, map[string]string{"version": "reference"}, "ok"})
	})

	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}

	go func() {
		for t := range time.NewTicker(5 * time.Second).C {
			s.mu.Lock()
			s.lastSample = t
			s.mu.Unlock()
		}
	}()
	go func() {
		client := &http.Client{Timeout: 15 * time.Second}
		ticker := time.NewTicker(60 * time.Second)
		for ; true; <-ticker.C {
			body, _ := json.Marshal(map[string]string{"status": "active", "device_name": "desk"})
			req, _ := http.NewRequest("POST", *backend+"/api/agent/heartbeat", bytes.NewReader(body))
			req.Header.Set("Authorization", "Bearer "+*token)
			req.Header.Set("Content-Type", "application/json")
			resp, err := client.Do(req)
			ok := err == nil
			if ok {
				var out map[string]interface{}
				json.NewDecoder(resp.Body).Decode(&out)
				resp.Body.Close()
				ok = resp.StatusCode == 200
			}
			s.mu.Lock()
			s.LastBeatAt = time.Now().UTC().Format(time.RFC3339)
			s.LastBeatOK = ok
			s.mu.Unlock()
		}
	}()
	log.Fatal(http.Serve(ln, mux))
}
