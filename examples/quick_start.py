"""A one-server clinic: forecast how many patients are present, step by step."""
import hulvo

station = hulvo.StandardMultiserver()
station.number_of_servers = 1
station.number_of_arrivals_pmf = {0: 0.6, 1: 0.4}     # arrivals per step
station.service_duration_pmf = {1: 0.5, 2: 0.5}       # steps per service

for _ in range(10):
    station.step()

pmf = station.get_number_of_entities_in_system_pmf()
mean = sum(n * p for n, p in pmf.items())
print(f"after {station.time} steps: mean number present {mean:.4f}")
for n, p in pmf.items():
    if p > 1e-4:
        print(f"  P(N = {n}) = {p:.4f}")
